// SPDX-License-Identifier: MIT
#include "adapter_lock.h"

#include "registry.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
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

// The mapping: the lock word at 0, the tick of the last hand-over at 4, at 8
// one bit per slot of the processes that wait, at 16 the count of hand-overs,
// from 64 the process id of each slot's process.
// Byte kSlotBase + i of the file is the slot lock of slot i + 1.
constexpr size_t kMapSize = 4096;
constexpr off_t kSlotBase = 64;
constexpr uint32_t kSlots = 64;

// Lock word: the holder in the low byte, kWaiting when someone may sleep on
// the word. Owner 0 is free, kHandedOver a lock let go to the waiters.
constexpr uint32_t kOwnerMask = 0xFF;
constexpr uint32_t kHandedOver = 0xFF;
// A process that found no free slot: it can hold the lock, but its death is
// not seen (all 64 slots taken means another user holds them on purpose).
constexpr uint32_t kNoSlot = 0xFE;
constexpr uint32_t kWaiting = 0x80000000u;

// How long a hand-over is reserved for the waiters, and how often a waiter
// looks whether the holder still lives.
constexpr uint32_t kGraceMs = 25;
// A waiter that is ready to run but gets no processor keeps its hand-over
// up to this long.
constexpr int32_t kRunnableGraceMs = 500;
constexpr size_t kPidsOffset = 64;
constexpr int kPollMs = 10;

bool ValidOwner(uint32_t owner) {
    return (owner >= 1 && owner <= kSlots) || owner == kNoSlot;
}

bool SetLock(int fd, int command, short type, off_t byte) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, command, &fl) == 0;
}

long FutexWait(uint32_t* word, uint32_t expected, int ms) {
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, &t, nullptr, 0);
}

// Answers how many sleepers it woke.
long FutexWake(uint32_t* word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

} // namespace

bool TurnQueue::TryLock() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_aborted || m_held || m_head != nullptr) {
        return false;
    }
    m_held = true;
    return true;
}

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
    if (m_map != nullptr) {
        munmap(m_map, kMapSize);
    }
    if (m_fd >= 0) {
        close(m_fd); // drops the slot
    }
}

void LockFile::SetPath(const char* path) {
    std::snprintf(m_path, sizeof m_path, "%s", path);
}

bool LockFile::Open() {
    if (m_path[0] == '\0') {
        return false;
    }
    const int fd = OpenLockFile(m_path);
    if (fd < 0) {
        return false;
    }
    // Grown, never shrunk, by whoever opens it first.
    struct stat st {};
    if (fstat(fd, &st) != 0 ||
        (st.st_size < static_cast<off_t>(kMapSize) && ftruncate(fd, kMapSize) != 0)) {
        close(fd);
        return false;
    }
    void* map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return false;
    }
    m_fd = fd;
    m_map = map;
    m_word = static_cast<uint32_t*>(map);
    m_handedAt = m_word + 1;
    m_waiters = reinterpret_cast<uint64_t*>(m_word + 2);
    m_pids = reinterpret_cast<uint32_t*>(static_cast<char*>(map) + kPidsOffset);
    m_handOvers = m_word + 4;
    m_slot = kNoSlot;
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (SetLock(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + static_cast<off_t>(i))) {
            m_slot = i + 1;
            break;
        }
    }
    if (m_slot <= kSlots) {
        std::atomic_ref<uint32_t>(m_pids[m_slot - 1]).store(static_cast<uint32_t>(getpid()));
    }
    // A holder that had this slot before died holding the lock.
    std::atomic_ref<uint32_t> word(*m_word);
    uint32_t w = word.load();
    if (m_slot != kNoSlot && (w & kOwnerMask) == m_slot && word.compare_exchange_strong(w, 0)) {
        FutexWake(m_word, INT32_MAX);
    }
    return true;
}

// Whether a waiting process is ready to run (woken, waiting for a processor)
// rather than stopped or gone. The process ids come from the mapping: they
// only name files under /proc to read.
bool LockFile::WaiterRunnable(uint64_t marks) const {
    for (uint32_t i = 0; i < kSlots; ++i) {
        if ((marks & (uint64_t{1} << i)) == 0 || i + 1 == m_slot) {
            continue;
        }
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/stat",
                      std::atomic_ref<uint32_t>(m_pids[i]).load(std::memory_order_relaxed));
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char text[256];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) {
            continue;
        }
        text[n] = '\0';
        const char* end = std::strrchr(text, ')');
        if (end != nullptr && end[1] == ' ' && end[2] == 'R') {
            return true;
        }
    }
    return false;
}

bool LockFile::HolderGone(uint32_t owner) const {
    if (owner == kNoSlot) {
        return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kSlotBase + static_cast<off_t>(owner - 1);
    fl.l_len = 1;
    return fcntl(m_fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

bool LockFile::TryAcquire() {
    uint32_t free = 0;
    return m_word != nullptr && std::atomic_ref<uint32_t>(*m_word).compare_exchange_strong(
                                    free, m_slot, std::memory_order_acquire);
}

LockFile::Result LockFile::Acquire(Deadline deadline) {
    // Opened at the first call and kept; a file that could not be opened is
    // tried again on the next call.
    if (m_fd < 0 && !Open()) {
        return Result::NoFile;
    }
    std::atomic_ref<uint32_t> word(*m_word);
    uint32_t free = 0;
    if (word.compare_exchange_strong(free, m_slot, std::memory_order_acquire)) {
        return Result::Locked;
    }
    std::atomic_ref<uint64_t> waiters(*m_waiters);
    const uint64_t mine = m_slot <= kSlots ? uint64_t{1} << (m_slot - 1) : 0;
    std::atomic_ref<uint32_t> handOvers(*m_handOvers);
    // A hand-over is for the processes that waited before it was made, not
    // for the one that made it and came straight back.
    bool waited = false;
    uint32_t joined = 0;
    bool polled = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (m_stop.load(std::memory_order_relaxed) || now >= deadline) {
            waiters.fetch_and(~mine);
            return Result::TimedOut;
        }
        uint32_t w = word.load(std::memory_order_acquire);
        const uint32_t owner = w & kOwnerMask;
        const uint32_t waiting = w & kWaiting;
        uint32_t take = 0;
        bool expired = false;
        bool entitled = false;
        // A word no process of this library writes, or a holder that died.
        const bool holderGone = owner != 0 && owner != kHandedOver &&
                                (!ValidOwner(owner) || (polled && HolderGone(owner)));
        if (owner == 0 || holderGone) {
            take = m_slot | waiting;
        } else if (owner == kHandedOver) {
            const auto since = static_cast<int32_t>(
                TickCount() -
                std::atomic_ref<uint32_t>(*m_handedAt).load(std::memory_order_relaxed));
            expired = since > kRunnableGraceMs || since < -static_cast<int32_t>(kGraceMs) ||
                      (since > static_cast<int32_t>(kGraceMs) &&
                       !WaiterRunnable(waiters.load(std::memory_order_relaxed)));
            entitled = waited && handOvers.load(std::memory_order_relaxed) != joined;
            if (entitled || expired) {
                take = m_slot | waiting;
            }
        }
        if (take != 0) {
            if (word.compare_exchange_strong(w, take, std::memory_order_acquire)) {
                // No waiter took the hand-over in time (it may be stopped, or
                // dead): the marks are dropped, and the live waiters set theirs
                // again on their next round.
                if (expired && !entitled) {
                    waiters.store(0, std::memory_order_relaxed);
                } else {
                    waiters.fetch_and(~mine);
                }
                return Result::Locked;
            }
            continue;
        }
        if (!waited) {
            joined = handOvers.load(std::memory_order_relaxed);
        }
        waiters.fetch_or(mine);
        if (waiting == 0) {
            if (!word.compare_exchange_strong(w, w | kWaiting, std::memory_order_relaxed)) {
                continue;
            }
            w |= kWaiting;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        const int ms = static_cast<int>(left < kPollMs ? left : kPollMs);
        polled = FutexWait(m_word, w, ms) != 0 && errno == ETIMEDOUT;
        waited = true;
    }
}

void LockFile::Release() {
    std::atomic_ref<uint32_t> word(*m_word);
    std::atomic_ref<uint64_t> waiters(*m_waiters);
    const uint64_t mine = m_slot <= kSlots ? uint64_t{1} << (m_slot - 1) : 0;
    uint32_t w = word.load(std::memory_order_relaxed);
    for (;;) {
        if ((w & kOwnerMask) != m_slot) {
            return; // taken over: this process was taken for dead
        }
        if ((waiters.load(std::memory_order_relaxed) & ~mine) == 0) {
            // Waiters without a slot look again within a poll.
            if (word.compare_exchange_weak(w, 0, std::memory_order_release)) {
                if ((w & kWaiting) != 0) {
                    FutexWake(m_word, 1);
                }
                return;
            }
            continue;
        }
        std::atomic_ref<uint32_t>(*m_handedAt).store(TickCount(), std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(*m_handOvers).fetch_add(1, std::memory_order_relaxed);
        if (word.compare_exchange_weak(w, kHandedOver | kWaiting, std::memory_order_release)) {
            FutexWake(m_word, 1);
            return;
        }
    }
}

bool LockFile::Shutdown(bool, Deadline) {
    m_stop.store(true, std::memory_order_relaxed);
    return true;
}

void LockFile::ForgetAfterFork() {
    if (m_map != nullptr) {
        munmap(m_map, kMapSize);
        m_map = nullptr;
        m_word = nullptr;
        m_handedAt = nullptr;
        m_waiters = nullptr;
        m_pids = nullptr;
        m_handOvers = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_slot = 0;
}

bool LockFile::OthersWaiting() const {
    const uint64_t mine = m_slot >= 1 && m_slot <= kSlots ? uint64_t{1} << (m_slot - 1) : 0;
    return m_waiters != nullptr &&
           (std::atomic_ref<uint64_t>(*m_waiters).load(std::memory_order_relaxed) & ~mine) != 0;
}

void NameAdapterLock(AdapterRecord& adapter) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/QOR_USART_DLL_EVENT_%d", LockDirectory(),
                  static_cast<int>(adapter.index));
    adapter.lockFile.SetPath(path);
}

AdapterLockGuard::AdapterLockGuard(AdapterRecord& adapter, int waitMs) : m_adapter(adapter) {
    // A free adapter is taken without reading the clock.
    const bool turn = adapter.turn.TryLock();
    const bool file = turn && adapter.lockFile.TryAcquire();
    if (turn && file) {
        m_turn = true;
        m_fileLocked = true;
        adapter.txMutex.lock();
        m_held = true;
        return;
    }
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!turn && !adapter.turn.Lock(deadline)) {
        return;
    }
    m_turn = true;
    const LockFile::Result result = adapter.lockFile.Acquire(deadline);
    if (result == LockFile::Result::TimedOut) {
        adapter.turn.Unlock();
        m_turn = false;
        return;
    }
    // Without a usable lock file the process still guards its own buffer.
    m_fileLocked = result == LockFile::Result::Locked;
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
