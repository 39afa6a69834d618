#include "adapter_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace linnet {

namespace {

const char* LockDirectory() {
    struct stat st {};
    if (lstat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) {
        return "/run/lock";
    }
    return "/tmp";
}

// Opens the lock file without following links and without creating files we
// do not own where they exist already (protected_regular refuses that in a
// sticky directory). Answers -1 when the lock file is unusable.
int OpenLockFile(const char* path) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            // Every user's processes share the lock; only the lock is used,
            // never the file's contents.
            fchmod(fd, 0666);
        } else if (errno == EEXIST) {
            fd = open(path, flags);
        }
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool TryLock(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

} // namespace

void NameAdapterLock(AdapterRecord& adapter) {
    std::snprintf(adapter.lockPath, sizeof adapter.lockPath, "%s/QOR_USART_DLL_EVENT_%d",
                  LockDirectory(), static_cast<int>(adapter.index));
}

AdapterLockGuard::AdapterLockGuard(AdapterRecord& adapter, int waitMs) : m_adapter(adapter) {
    // Each holder opens its own file description, so threads of one process
    // exclude each other through the file lock as well.
    m_fd = adapter.lockPath[0] != '\0' ? OpenLockFile(adapter.lockPath) : -1;
    if (m_fd >= 0 && !TryLock(m_fd)) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        long pauseUs = 200;
        bool locked = false;
        for (;;) {
            timespec nap{0, pauseUs * 1000};
            nanosleep(&nap, nullptr);
            if (TryLock(m_fd)) {
                locked = true;
                break;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long elapsedNs =
                (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
            if (elapsedNs >= waitMs * 1000000LL) {
                break;
            }
            pauseUs = pauseUs < 5000 ? pauseUs * 2 : 5000;
        }
        if (!locked) {
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
    // Without a usable lock file the process still guards its own buffer.
    m_adapter.txMutex.lock();
    m_held = true;
}

AdapterLockGuard::~AdapterLockGuard() {
    if (m_held) {
        m_adapter.txMutex.unlock();
    }
    if (m_fd >= 0) {
        close(m_fd); // drops the file lock
    }
}

} // namespace linnet
