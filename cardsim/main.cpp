// SPDX-License-Identifier: MIT
// cardsim: virtual serial cards on a network interface.
#include "options.h"
#include "sim.h"

#include <cstdio>

int main(int argc, char** argv) {
    cardsim::Options options;
    std::string error;
    // Help and version exit 0 without starting the simulator, and bad options exit 2; otherwise a
    // failed Start exits 1 and Run's result becomes the exit status.
    switch (cardsim::ParseOptions(argc, argv, &options, &error)) {
    case cardsim::ParseStatus::Help:
        std::fputs(cardsim::UsageText(), stdout);
        return 0;
    case cardsim::ParseStatus::Version:
        std::printf("cardsim %s\n", CARDSIM_VERSION);
        return 0;
    case cardsim::ParseStatus::Error:
        std::fprintf(stderr, "cardsim: %s\nTry 'cardsim --help' for more information.\n",
                     error.c_str());
        return 2;
    case cardsim::ParseStatus::Run:
        break;
    }
    // The simulator is built only from options that ParseOptions has fully checked and completed.
    cardsim::Simulator sim(options);
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "cardsim: %s\n", error.c_str());
        return 1;
    }
    return sim.Run();
}
