// SPDX-License-Identifier: MIT
#include "adapter_lock.h"

#include "registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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

// Two bytes of the lock file: holding kMainByte is holding the adapter; a
// process waits for it while holding kGateByte, so the holder, coming back
// for its next call, queues at the gate behind the waiter instead of taking
// the adapter again the moment it let go. (A whole-file lock conflicts with
// both.)
constexpr off_t kMainByte = 0;
constexpr off_t kGateByte = 1;

bool SetLock(int fd, int command, short type, off_t byte, off_t count = 1) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = count;
    return fcntl(fd, command, &fl) == 0;
}

// Takes the adapter at once if it is free and no one waits at the gate: both
// bytes in one call, then the gate is let go again.
bool TryTake(int fd) {
    static_assert(kGateByte == kMainByte + 1);
    if (!SetLock(fd, F_OFD_SETLK, F_WRLCK, kMainByte, 2)) {
        return false;
    }
    SetLock(fd, F_OFD_SETLK, F_UNLCK, kGateByte);
    return true;
}

// Waits at the gate, then for the adapter, then lets the gate go.
bool WaitTake(int fd) {
    if (!SetLock(fd, F_OFD_SETLKW, F_WRLCK, kGateByte)) {
        return false;
    }
    const bool taken = SetLock(fd, F_OFD_SETLKW, F_WRLCK, kMainByte);
    const int why = errno;
    // A wait cancelled at unload leaves the gate to the close of the file
    // that follows (or to the process's end): no call is made while the
    // cancellation unwinds, whose abandoned frames AddressSanitizer cannot
    // tell from live ones.
    SetLock(fd, F_OFD_SETLK, F_UNLCK, kGateByte);
    errno = why;
    return taken;
}

} // namespace

bool TurnQueue::Lock(Deadline deadline) {
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_aborted) {
        return false;
    }
    if (!m_held && m_head == nullptr) {
        m_held = true;
        return true;
    }
    Waiter self;
    if (m_tail != nullptr) {
        m_tail->next = &self;
    } else {
        m_head = &self;
    }
    m_tail = &self;
    while (!self.turn && !m_aborted) {
        if (self.wake.wait_until(hold, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    if (self.turn) {
        return true;
    }
    Remove(&self);
    return false;
}

void TurnQueue::Remove(Waiter* w) {
    Waiter* prev = nullptr;
    for (Waiter* it = m_head; it != nullptr; prev = it, it = it->next) {
        if (it == w) {
            (prev != nullptr ? prev->next : m_head) = it->next;
            if (m_tail == it) {
                m_tail = prev;
            }
            return;
        }
    }
}

void TurnQueue::Unlock() {
    std::lock_guard<std::mutex> hold(m_mutex);
    Waiter* next = m_head;
    if (next == nullptr) {
        m_held = false;
        return;
    }
    // Handed over, never released in between: no one can cut in.
    m_head = next->next;
    if (m_head == nullptr) {
        m_tail = nullptr;
    }
    next->turn = true;
    next->wake.notify_one();
}

void TurnQueue::Abort() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_aborted = true;
    for (Waiter* w = m_head; w != nullptr; w = w->next) {
        w->wake.notify_one();
    }
}

int TurnQueue::Waiting() {
    std::lock_guard<std::mutex> hold(m_mutex);
    int n = 0;
    for (Waiter* w = m_head; w != nullptr; w = w->next) {
        ++n;
    }
    return n;
}

void TurnQueue::ResetAfterFork() {
    new (&m_mutex) std::mutex;
    m_held = false;
    m_head = nullptr;
    m_tail = nullptr;
}

LockFile::~LockFile() {
    Shutdown(false, std::chrono::steady_clock::now());
    if (m_fd >= 0) {
        close(m_fd); // drops a lock still held
    }
}

void LockFile::SetPath(const char* path) {
    std::snprintf(m_path, sizeof m_path, "%s", path);
}

LockFile::Result LockFile::Acquire(Deadline deadline) {
    // Opened at the first call and kept; a file that could not be opened is
    // tried again on the next call.
    if (m_fd < 0 && m_path[0] != '\0') {
        m_fd = OpenLockFile(m_path);
    }
    if (m_fd < 0) {
        return Result::NoFile;
    }
    std::unique_lock<std::mutex> hold(m_mutex);
    // While the helper is blocked it may take the lock any moment; a lock
    // taken here as well would then be released under us by its Release.
    if (!m_blocked && TryTake(m_fd)) {
        return Result::Locked;
    }
    if (!m_started) {
        m_stop = false;
        m_ended.store(false);
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        m_started = pthread_create(&m_helper, nullptr, &HelperMain, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!m_started) {
            return Result::TimedOut;
        }
    }
    m_wanted = true;
    m_changed.notify_all();
    const bool granted = m_changed.wait_until(hold, deadline, [this] { return m_granted; });
    m_wanted = false;
    m_granted = false;
    return granted ? Result::Locked : Result::TimedOut;
}

void LockFile::Release() {
    SetLock(m_fd, F_OFD_SETLK, F_UNLCK, kMainByte);
}

void* LockFile::HelperMain(void* self) {
    auto* file = static_cast<LockFile*>(self);
    // Also runs when the thread is cancelled.
    struct MarkEnded {
        LockFile* file;
        ~MarkEnded() { file->m_ended.store(true, std::memory_order_release); }
    } mark{file};
    // Cancelled only while blocked on the lock (unload).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    file->HelperLoop();
    return nullptr;
}

void LockFile::HelperLoop() {
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
        m_changed.wait(hold, [this] { return m_stop || (m_wanted && !m_granted); });
        if (m_stop) {
            break;
        }
        m_blocked = true;
        hold.unlock();
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        const bool locked = WaitTake(m_fd);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        hold.lock();
        m_blocked = false;
        if (locked && m_wanted && !m_granted) {
            m_granted = true;
            m_changed.notify_all();
        } else if (locked) {
            // The caller gave up meanwhile: let the others have it.
            SetLock(m_fd, F_OFD_SETLK, F_UNLCK, kMainByte);
        } else if (errno != EINTR) {
            // Not a wait that can succeed (e.g. no locks on this file
            // system): let the caller's deadline decide.
            m_changed.wait_for(hold, std::chrono::milliseconds(10));
        }
    }
}

bool LockFile::Shutdown(bool exiting, Deadline deadline) {
    bool cancel = false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!m_started) {
            return true;
        }
        m_stop = true;
        m_changed.notify_all();
        cancel = m_blocked;
    }
    if (cancel) {
        pthread_cancel(m_helper);
    }
    if (exiting) {
        while (!m_ended.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
            timespec nap{0, 1000000};
            nanosleep(&nap, nullptr);
        }
        if (!m_ended.load(std::memory_order_acquire)) {
            return false;
        }
    }
    pthread_join(m_helper, nullptr);
    m_started = false;
    return true;
}

void LockFile::ForgetAfterFork() {
    // The child shares the parent's open description, and with it the
    // parent's locks: it opens its own at its first call.
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    new (&m_mutex) std::mutex;
    new (&m_changed) std::condition_variable;
    m_wanted = false;
    m_granted = false;
    m_blocked = false;
    m_stop = false;
    m_started = false;
}

void NameAdapterLock(AdapterRecord& adapter) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/QOR_USART_DLL_EVENT_%d", LockDirectory(),
                  static_cast<int>(adapter.index));
    adapter.lockFile.SetPath(path);
}

AdapterLockGuard::AdapterLockGuard(AdapterRecord& adapter, int waitMs) : m_adapter(adapter) {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!adapter.turn.Lock(deadline)) {
        return;
    }
    m_turn = true;
    const LockFile::Result file = adapter.lockFile.Acquire(deadline);
    if (file == LockFile::Result::TimedOut) {
        adapter.turn.Unlock();
        m_turn = false;
        return;
    }
    // Without a usable lock file the process still guards its own buffer.
    m_fileLocked = file == LockFile::Result::Locked;
    adapter.txMutex.lock();
    m_held = true;
}

AdapterLockGuard::~AdapterLockGuard() {
    if (m_held) {
        m_adapter.txMutex.unlock();
    }
    if (m_fileLocked) {
        m_adapter.lockFile.Release();
    }
    if (m_turn) {
        m_adapter.turn.Unlock();
    }
}

} // namespace linnet
