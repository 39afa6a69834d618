// SPDX-License-Identifier: MIT
// What the kernel says about this process's own threads.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// True when a thread of this process named `name` (as pthread_setname_np set
// it) is asleep on a lock or condition variable: a futex wait, not a poll or
// a read. What a test needs to know that a worker is stuck handing something
// over rather than merely idle.
bool ThreadSleepsOnLock(const std::string& name);

// One of this process's threads and the times it went to sleep of its own
// accord (voluntary context switches): each one a wakeup ends, or will.
struct ThreadWakeups {
    int tid = 0;
    std::string name;
    long wakeups = 0;
};

// This process's threads whose names begin with `prefix`.
std::vector<ThreadWakeups> WakeupsOfThreads(const std::string& prefix);
long TotalWakeups(const std::vector<ThreadWakeups>& threads);

} // namespace testsupport
