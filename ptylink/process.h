// SPDX-License-Identifier: MIT
// Process set-up that the daemon and the virtual card share.
#pragma once

#include <initializer_list>
#include <string>

namespace procutil {

// "what: " and the text of errno.
std::string Errno(const std::string& what);

// Blocks `signals` and answers a non-blocking signalfd that delivers them,
// for the program's event loop; SIGPIPE is ignored, so a peer that went away
// shows as EPIPE. -1 with *why on failure.
int OpenSignalFd(std::initializer_list<int> signals, std::string* why);

} // namespace procutil
