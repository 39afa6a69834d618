// SPDX-License-Identifier: MIT
#include "lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool LockHolder::Start(const std::string& path, int openFlags) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), openFlags, 0666);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
            _exit(1);
        }
        [[maybe_unused]] const ssize_t n = write(ready[1], "r", 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c = 0;
    const bool held = m_pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held;
}

void LockHolder::Kill() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

} // namespace testsupport
