// SPDX-License-Identifier: MIT
// Runs a program's body inside namespace A of a fresh veth link: the outer
// run (as root) creates the link and starts the same program again inside A,
// telling it the link's names through the environment; the peer (a raw
// socket or cardsim) goes into namespace B.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// True in the inner run.
bool InLinkChild();
// The outer half: creates the link (names from tag) and runs this program
// with args inside namespace A. Returns the inner run's exit status, or -1
// with *why when it could not start.
int RerunInNamespaceA(const std::string& tag, const std::vector<std::string>& args,
                      std::string* why);

// In the inner run: namespace B and the interfaces of both ends.
std::string LinkNamespaceB();
std::string LinkInterfaceA();
std::string LinkInterfaceB();

// This program's own path.
std::string SelfPath();

} // namespace testsupport
