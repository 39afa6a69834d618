// SPDX-License-Identifier: MIT
// The daemon's log: one line each on standard error (the journal, under
// systemd); the detail lines only with -v.
#pragma once

namespace ttyd {

class Logger {
public:
    explicit Logger(bool verbose) : m_verbose(verbose) {}

    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    bool m_verbose;
};

} // namespace ttyd
