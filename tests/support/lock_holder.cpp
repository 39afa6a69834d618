// SPDX-License-Identifier: MIT
#include "lock_holder.h"

#include "adapter_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

std::string AdapterLockPath(const std::string& device) {
    char path[128];
    // The path is formatted by the library's own formatter into a 128-byte buffer.
    linnet::FormatAdapterLockPath(device.c_str(), path, sizeof path);
    return path;
}

// The child takes the lock with a 5 s deadline, writes one byte into the pipe and pauses until
// killed; true only when the parent reads that byte.
bool LockHolder::Start(const std::string& path) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(ready[0]);
        static linnet::LockFile lock;
        lock.SetPath(path.c_str());
        if (lock.Acquire(std::chrono::steady_clock::now() + std::chrono::seconds(5)) !=
            linnet::LockFile::Result::Locked) {
            _exit(1);
        }
        [[maybe_unused]] const ssize_t n = write(ready[1], "r", 1);
        for (;;) {
            pause();
        }
    }
    // The parent closes its write end first, so a child that exits without the lock ends the read
    // with 0 instead of blocking.
    close(ready[1]);
    char c = 0;
    const bool held = m_pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held;
}

void LockHolder::Kill() {
    if (m_pid > 0) {
        // The child is reaped after the kill, and the reset pid makes a second Kill do nothing.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

} // namespace testsupport
