// SPDX-License-Identifier: MIT
// What the kernel says about this process's own threads.
#pragma once

#include <string>

namespace testsupport {

// True when a thread of this process named `name` (as pthread_setname_np set
// it) is asleep on a lock or condition variable: a futex wait, not a poll or
// a read. What a test needs to know that a worker is stuck handing something
// over rather than merely idle.
bool ThreadSleepsOnLock(const std::string& name);

} // namespace testsupport
