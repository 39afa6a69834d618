// SPDX-License-Identifier: MIT
// Shared pieces of the harnesses that measure across a real link: a veth pair
// between two namespaces, the measured side in namespace A, the peer (a raw
// socket or cardsim) in namespace B. Each harness prints one line per figure:
//
//   FIGURE <key> baseline=<x> measured=<y> unit=<u> [<name>=<count>...]
//
// which scripts/bench collects over repeated runs.
#pragma once

#include "cardsim_runner.h"
#include "harness.h"
#include "link_child.h"
#include "raw_socket.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace benchwire {

using Mac = std::array<uint8_t, 6>;
using harness::Median;
using harness::Percentile;
using testsupport::CardsimRunner;
using testsupport::RawSocket;

// Exit status of a harness that cannot run here (not root); ctest maps it to
// "skipped".
inline constexpr int kSkipped = 77;

// The benchmark's body inside namespace A (link_child.h), with the same
// arguments. Answers -1 in the inner run (the caller measures), else the
// exit status for main.
int RunInsideNamespaceA(int argc, char** argv, const char* tag);

int64_t NowNs();
void SleepUs(long us);

// Runs `body` in a forked child, so a library it loads starts fresh and is
// gone (threads and captures) before the next phase; the child hands back
// its samples. Empty when the child failed.
std::vector<double> InChild(const std::function<std::vector<double>()>& body);
// The same in two steps, for children that must run at the same time.
struct ChildRun {
    pid_t pid = -1;
    int fd = -1;
};
ChildRun SpawnChild(const std::function<std::vector<double>()>& body);
std::vector<double> CollectChild(ChildRun run);

// `extra`: more key=value fields for the line, such as counts of what was lost.
void Figure(const std::string& key, double baseline, double measured, const char* unit,
            const std::string& extra = "");
// A figure with an absolute goal only.
void Figure(const std::string& key, double measured, const char* unit);

// Argument helpers: "--quick" shrinks every figure to a smoke run.
bool HasFlag(int argc, char** argv, const char* flag);

} // namespace benchwire
