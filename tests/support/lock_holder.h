// SPDX-License-Identifier: MIT
// Another process holding an adapter's cross-process lock: a child that takes
// the lock through the lock file at a path, as the library does, and keeps
// it until it is killed.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// The adapter lock file of a device as this thread's network namespace sees
// it, named as the library names it; empty when the device has none.
std::string AdapterLockPath(const std::string& device);

class LockHolder {
public:
    LockHolder() = default;
    ~LockHolder() { Kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Takes the lock of the lock file at path in a child; returns once the
    // lock is held, false when the child could not take it.
    bool Start(const std::string& path);
    // The holder dies as a crashed process would: SIGKILL, then reaped.
    void Kill();

private:
    pid_t m_pid = -1;
};

} // namespace testsupport
