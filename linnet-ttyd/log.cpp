// SPDX-License-Identifier: MIT
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace ttyd {

namespace {

__attribute__((format(printf, 1, 0))) void LogLine(const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::fprintf(stderr, "linnet-ttyd: %s\n", line);
}

} // namespace

void Logger::Log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    LogLine(format, args);
    va_end(args);
}

void Logger::Info(const char* format, ...) const {
    if (!m_verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    LogLine(format, args);
    va_end(args);
}

} // namespace ttyd
