#include "adapter_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Tries at once, then with growing pauses until the deadline has passed.
template <typename Try> bool WaitFor(Try attempt, std::chrono::steady_clock::time_point deadline) {
    long pauseUs = 200;
    while (!attempt()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        timespec nap{0, pauseUs * 1000};
        nanosleep(&nap, nullptr);
        pauseUs = pauseUs < 5000 ? pauseUs * 2 : 5000;
    }
    return true;
}

void Unlock(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &fl);
}

} // namespace

void NameAdapterLock(AdapterRecord& adapter) {
    std::snprintf(adapter.lockPath, sizeof adapter.lockPath, "%s/QOR_USART_DLL_EVENT_%d",
                  LockDirectory(), static_cast<int>(adapter.index));
}

AdapterLockGuard::AdapterLockGuard(AdapterRecord& adapter, int waitMs) : m_adapter(adapter) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Another thread of this process is waited for like another process:
    // polled, within the same bound.
    if (!WaitFor([&] { return adapter.holderMutex.try_lock(); }, deadline)) {
        return;
    }
    m_holder = true;
    // Opened at the first call and kept; a file that could not be opened is
    // tried again on the next call.
    if (adapter.lockFd < 0 && adapter.lockPath[0] != '\0') {
        adapter.lockFd = OpenLockFile(adapter.lockPath);
    }
    const int fd = adapter.lockFd;
    if (fd >= 0 && !WaitFor([fd] { return TryLock(fd); }, deadline)) {
        adapter.holderMutex.unlock();
        m_holder = false;
        return;
    }
    m_fileLocked = fd >= 0;
    // Without a usable lock file the process still guards its own buffer.
    m_adapter.txMutex.lock();
    m_held = true;
}

AdapterLockGuard::~AdapterLockGuard() {
    if (m_held) {
        m_adapter.txMutex.unlock();
    }
    if (m_fileLocked) {
        Unlock(m_adapter.lockFd);
    }
    if (m_holder) {
        m_adapter.holderMutex.unlock();
    }
}

void ForgetLockFilesAfterFork() {
    // A forked child shares the parent's open descriptions, and with them
    // the parent's file locks: it must open its own.
    for (int32_t i = 0; i < adapterCount; ++i) {
        if (adapters[i].lockFd >= 0) {
            close(adapters[i].lockFd);
            adapters[i].lockFd = -1;
        }
    }
}

AdapterRecord::~AdapterRecord() {
    if (lockFd >= 0) {
        close(lockFd); // drops a file lock still held
    }
}

} // namespace linnet
