// SPDX-License-Identifier: MIT
// Processor time of caddis connected to an idle card: the real program (run
// offscreen, with libQORnet.so found on the library path) in one network
// namespace, cardsim in the other, a veth pair between them. A small
// preloaded library selects the adapter and presses "连接", then stays out of
// the way; kCardPollTimer then polls the idle card for as long as the program runs.
// User and system time of the whole process are read from /proc/<pid>/stat
// over the measuring period. Baseline: the same program left unconnected.
#include "harness.h"

#include "cardsim_runner.h"
#include "cpu_time.h"
#include "veth_link.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using testsupport::CardsimRunner;
using testsupport::VethLink;

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: caddis_idle_cpu_harness [--brief] [--seconds N]\n"
    "  Needs root (it creates network namespaces). Measures caddis's processor\n"
    "  time over N seconds (default 10) unconnected and connected to an idle card.\n"
    "  --brief   2 s each, to check the harness works\n";

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs caddis, connected or not, and returns its processor use in percent of
// one core over `seconds`; negative on failure.
double Measure(const VethLink& link, const std::string& dir, bool connect, double seconds) {
    const std::string ready = dir + (connect ? "/ready-connected" : "/ready-idle");
    std::filesystem::remove(ready);
    const pid_t pid = link.SpawnInA(
        {"env", "QT_QPA_PLATFORM=offscreen", "LD_PRELOAD=" CADDIS_AUTOCONNECT_PATH,
         "LD_LIBRARY_PATH=" + std::filesystem::path(QORNET_PATH).parent_path().string(),
         "CADDIS_BENCH_ADAPTER=" + link.InterfaceA(),
         std::string("CADDIS_BENCH_CONNECT=") + (connect ? "1" : "0"),
         "CADDIS_BENCH_READY=" + ready, CADDIS_PATH});
    if (pid < 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string outcome;
    while (Clock::now() < deadline) {
        outcome = ReadFile(ready);
        if (!outcome.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ok = connect ? outcome == "断开" : outcome == "连接";
    double percent = -1;
    if (!ok) {
        std::printf("caddis did not come up %s (button text '%s')\n",
                    connect ? "connected" : "unconnected", outcome.c_str());
    } else {
        // Start-up is over; then measure.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu0 = testsupport::ProcessCpuSeconds(pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu1 = testsupport::ProcessCpuSeconds(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        if (cpu0 >= 0 && cpu1 >= 0)
            percent = 100.0 * (cpu1 - cpu0) / wall;
        std::printf("caddis %s: %.2f s of processor time in %.1f s, %.2f %% of one core\n",
                    connect ? "connected to an idle card" : "unconnected", cpu1 - cpu0, wall,
                    percent);
    }
    testsupport::StopChild(pid);
    return percent;
}

} // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const bool brief = options.Flag("--brief");
    const double seconds = options.Number("--seconds", brief ? 2 : 10);
    options.Done();
    if (!testsupport::RunningAsRoot()) {
        std::printf("skipped: needs root to create network namespaces\n");
        return 77;
    }
    std::string why;
    testsupport::CardsimOnLink card;
    if (!card.Start("ccp", CARDSIM_PATH, {}, &why)) {
        std::printf("cannot start cardsim on a veth link: %s\n", why.c_str());
        return 1;
    }
    VethLink* link = card.link.get();
    CardsimRunner* sim = card.sim.get();
    const std::string dir = std::filesystem::path(sim->ReadyFile()).parent_path().string();
    const double idle = Measure(*link, dir, false, seconds);
    const double connected = Measure(*link, dir, true, seconds);
    harness::Result("caddis_idle_card_cpu_percent", idle < 0 ? harness::kNoBaseline : idle,
                    connected < 0 ? std::nan("") : connected);
    return idle < 0 || connected < 0 ? 1 : 0;
}
