// SPDX-License-Identifier: MIT
#include "log.h"

#include "process.h"

#include <cstdarg>
#include <cstdio>

namespace ttyd {

// Always writes, with the daemon's prefix, through ptylink::LogLine on standard error.
void Logger::Log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    ptylink::LogLine(stderr, "linnet-ttyd: ", format, args);
    va_end(args);
}

void Logger::Info(const char* format, ...) const {
    // Detail lines are dropped unless the logger was made verbose.
    if (!m_verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    ptylink::LogLine(stderr, "linnet-ttyd: ", format, args);
    va_end(args);
}

} // namespace ttyd
