// SPDX-License-Identifier: MIT
// The veth harness: the card link library or a network library in namespace A
// of a fresh veth link, the card's side (cardsim through CardsimRunner, or a
// raw socket) on end B in namespace B. It runs in one of two modes:
//
// - Re-run (this file): the outer run (as root) creates the link and starts
//   the same program again inside A through "ip netns exec", telling it the
//   link's names through the environment. The inner run is a fresh process
//   whose threads and /sys are wholly A's, so a library that lists adapters
//   from sysfs or starts threads at load sees only the link. Use it for the
//   card link library's wire tests (wire_support.h) and the benchmarks over a
//   link (wire_harness.h); the two differ only in how they say "skipped".
// - In-process (veth_link.h, cardsim_fixture.h): the test creates the link and
//   moves its own thread into A with VethLink::EnterA before it loads
//   anything that starts threads. One process, but /sys stays the original
//   namespace's. Use it for fixtures: cardsim's and the stand-in's tests, the
//   dialog over a link (caddis_over_link.h) and the dialog's benchmarks.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// True in the inner run.
bool InLinkChild();
enum class LinkRun {
    Inside,  // this is the inner run: go on with the body
    Skipped, // not root: no namespaces here (*why says so)
    Ran,     // the inner run ended; its exit status is in *status (-1 with *why)
};
// The one entry of a body that must run inside namespace A. The inner run
// gets an alarm of guardSeconds, so a hung one cannot outlive the outer run.
LinkRun RunInNamespaceA(const std::string& tag, const std::vector<std::string>& args,
                        unsigned guardSeconds, int* status, std::string* why);

// In the inner run: namespace B and the interfaces of both ends.
std::string LinkNamespaceB();
std::string LinkInterfaceA();
std::string LinkInterfaceB();

// An environment variable, or fallback when it is not set.
std::string EnvOr(const char* name, const char* fallback = "");

// This program's own path.
std::string SelfPath();

} // namespace testsupport
