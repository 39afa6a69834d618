// SPDX-License-Identifier: MIT
// Processor time, for checks that a thread sleeps instead of spinning.
#pragma once

#include <pthread.h>
#include <sys/types.h>

namespace testsupport {

// User and system time of this process so far, in seconds.
double ProcessCpuSeconds();
// The same for another process, read from /proc; -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid);
// One thread's time of this process; -1 when it cannot be read.
double ThreadCpuSeconds(pthread_t thread);

} // namespace testsupport
