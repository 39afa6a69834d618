// SPDX-License-Identifier: MIT
// cardsim: virtual serial cards on a network interface.
#include "options.h"
#include "sim.h"

#include <cstdio>

int main(int argc, char** argv) {
    cardsim::Options options;
    std::string error;
    switch (cardsim::ParseOptions(argc, argv, &options, &error)) {
    case cardsim::ParseStatus::kHelp:
        std::fputs(cardsim::UsageText(), stdout);
        return 0;
    case cardsim::ParseStatus::kError:
        std::fprintf(stderr, "cardsim: %s\nTry 'cardsim --help' for more information.\n",
                     error.c_str());
        return 2;
    case cardsim::ParseStatus::kRun:
        break;
    }
    cardsim::Simulator sim(options);
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "cardsim: %s\n", error.c_str());
        return 1;
    }
    return sim.Run();
}
