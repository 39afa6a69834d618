// SPDX-License-Identifier: MIT
// Process set-up that the daemon and the virtual card share: error texts,
// signals and timers for an event loop, files that readers see whole, and
// log lines.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

namespace ptylink {

// "what: " and the text of errno.
std::string Errno(const std::string& what);

// Blocks `signals` and answers a non-blocking signalfd that delivers them,
// for the program's event loop; SIGPIPE is ignored, so a peer that went away
// shows as EPIPE. -1 with *why on failure.
int OpenSignalFd(std::initializer_list<int> signals, std::string* why);

// A non-blocking timerfd on CLOCK_MONOTONIC, the clock of
// std::chrono::steady_clock; -1 with errno on failure.
int OpenTimer();
// Fires every `period`, the first time one period from now.
bool StartPeriodicTimer(int fd, std::chrono::milliseconds period, std::string* why);
// Fires once at `when` (at once when it has passed); no time disarms it.
void ArmTimerAt(int fd, std::optional<std::chrono::steady_clock::time_point> when);

// Writes `text` to `name` (relative to dirFd, or a path with AT_FDCWD)
// through a private file beside it renamed into place, so a reader sees the
// old text or the new, never half. The file gets `mode` whatever the umask.
// false with errno on failure; nothing is left behind then.
bool ReplaceFile(int dirFd, const std::string& name, const std::string& text, unsigned mode);

// One printf-style line on `to`: prefix, the text, a newline, flushed, in
// one write so lines of two threads never mix.
void LogLine(std::FILE* to, const std::string& prefix, const char* format, std::va_list args)
    __attribute__((format(printf, 3, 0)));

} // namespace ptylink
