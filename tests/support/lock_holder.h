// SPDX-License-Identifier: MIT
// Another process holding a lock file: a child that takes an open-file-
// description write lock and keeps it until it is killed.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class LockHolder {
public:
    LockHolder() = default;
    ~LockHolder() { Kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Opens path with openFlags in a child and locks it; returns once the
    // lock is held, false when the child could not take it.
    bool Start(const std::string& path, int openFlags);
    // The holder dies as a crashed process would: SIGKILL, then reaped.
    void Kill();

private:
    pid_t m_pid = -1;
};

} // namespace testsupport
