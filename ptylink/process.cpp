// SPDX-License-Identifier: MIT
#include "process.h"

#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace procutil {

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

int OpenSignalFd(std::initializer_list<int> signals, std::string* why) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *why = Errno("sigprocmask");
        return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        *why = Errno("signalfd");
    }
    return fd;
}

} // namespace procutil
