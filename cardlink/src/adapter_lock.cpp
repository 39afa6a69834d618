// SPDX-License-Identifier: MIT
#include "adapter_lock.h"

#include "registry.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <net/if.h>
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

// The file: the page at 0, then one byte per slot. Slot locks may lie past
// the end of the file, so the file stays one page long.
constexpr off_t kPageBytes = 4096;
constexpr off_t kSlotBase = kPageBytes;
static_assert(sizeof(LockPage) <= kPageBytes);

// A process's slot is its process id (at most PID_MAX_LIMIT) where that byte
// is free; a process of another pid namespace with the same id looks for a
// free slot above them.
constexpr uint32_t kPidSlots = 1u << 22;
constexpr uint32_t kSpareSlots = 4096;

// Lock word: the holder's slot in the low 31 bits, kWaiting when someone may
// sleep on the word. Owner 0 is free, kHandedOver a lock let go to the
// waiters.
constexpr uint32_t kOwnerMask = 0x7FFFFFFFu;
constexpr uint32_t kHandedOver = kOwnerMask;
constexpr uint32_t kWaiting = 0x80000000u;

// How long a hand-over is reserved for the waiters, and how often a waiter
// looks whether the holder still lives.
constexpr int32_t kGraceMs = 25;
// A waiter that is ready to run but gets no processor keeps its hand-over
// up to this long; the others wait that long for it, so it bounds their
// longest call on a loaded machine.
constexpr int32_t kRunnableGraceMs = 50;
constexpr int kPollMs = 10;
// A file that could not be used is tried again after this long.
constexpr uint32_t kReopenMs = 1000;

constexpr uint32_t kPidHints = sizeof(LockPage::waiterPids) / sizeof(uint32_t);

bool ValidOwner(uint32_t owner) {
    return owner >= 1 && owner <= kPidSlots + kSpareSlots;
}

uint32_t CountOf(uint64_t waiters) {
    return static_cast<uint32_t>(waiters);
}

uint32_t RoundOf(uint64_t waiters) {
    return static_cast<uint32_t>(waiters >> 32);
}

bool SetLock(int fd, int command, short type, off_t byte) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, command, &fl) == 0;
}

// True while some open file description holds the byte (a live process).
bool ByteLocked(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

long FutexWait(uint32_t* word, uint32_t expected, int ms) {
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, &t, nullptr, 0);
}

long FutexWake(uint32_t* word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Opens the lock file, creating it 0600 where nothing is. Only a regular
// file of this user's, that no one else may write, with no other name, one
// page long (or empty, just created) is used: no one but this user can then
// shrink it under a mapping or write into it. -1 for anything else (a link,
// a FIFO, another user's file), which is left as it is.
int OpenOwnLockFile(const char* path) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, flags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            fd = open(path, flags);
        }
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    const bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                     (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1 &&
                     (st.st_size == 0 || st.st_size == kPageBytes);
    // Grown by whichever of the user's processes comes first.
    if (!own || (st.st_size == 0 && ftruncate(fd, kPageBytes) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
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
    Close();
}

void LockFile::Close() {
    if (m_page != nullptr) {
        munmap(m_page, kPageBytes);
        m_page = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd); // drops the slot
        m_fd = -1;
    }
    m_slot = 0;
    m_checkedOwner = 0;
}

void LockFile::SetPath(const char* path) {
    if (std::strcmp(path, m_path) == 0) {
        return;
    }
    Close();
    m_openFailed = false;
    std::snprintf(m_path, sizeof m_path, "%s", path);
}

bool LockFile::OpenIfDue() {
    if (m_fd >= 0) {
        return true;
    }
    if (m_path[0] == '\0' || (m_openFailed && TickCount() - m_openFailedAt < kReopenMs)) {
        return false;
    }
    m_openFailed = !Open();
    m_openFailedAt = TickCount();
    return !m_openFailed;
}

bool LockFile::Open() {
    const int fd = OpenOwnLockFile(m_path);
    if (fd < 0) {
        return false;
    }
    const auto pid = static_cast<uint32_t>(getpid());
    uint32_t slot = 0;
    if (pid < kPidSlots && SetLock(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + pid)) {
        slot = pid;
    }
    for (uint32_t i = 1; slot == 0 && i <= kSpareSlots; ++i) {
        if (SetLock(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + kPidSlots + i)) {
            slot = kPidSlots + i;
        }
    }
    // Without a slot this process's death could not be seen: it keeps to
    // itself rather than risk holding the others up.
    void* map = slot == 0 ? MAP_FAILED
                          : mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return false;
    }
    m_fd = fd;
    m_page = static_cast<LockPage*>(map);
    m_slot = slot;
    // A process that had this slot before died holding the lock.
    std::atomic_ref<uint32_t> word(m_page->word);
    uint32_t w = word.load();
    if ((w & kOwnerMask) == m_slot && word.compare_exchange_strong(w, 0)) {
        FutexWake(&m_page->word, INT32_MAX);
    }
    return true;
}

bool LockFile::HolderGone(uint32_t owner) const {
    return !ByteLocked(m_fd, kSlotBase + static_cast<off_t>(owner));
}

// Whether one of the waiters named in the page is ready to run (woken,
// waiting for a processor) rather than stopped or gone. A named process
// counts only while it holds its slot, so a stale or made-up id does not.
bool LockFile::WaiterRunnable() const {
    for (uint32_t i = 0; i < kPidHints; ++i) {
        const uint32_t pid =
            std::atomic_ref<uint32_t>(m_page->waiterPids[i]).load(std::memory_order_relaxed);
        if (pid == 0 || pid >= kPidSlots || pid == m_slot ||
            !ByteLocked(m_fd, kSlotBase + static_cast<off_t>(pid))) {
            continue;
        }
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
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

bool LockFile::TryAcquire() {
    uint32_t free = 0;
    return m_page != nullptr &&
           std::atomic_ref<uint32_t>(m_page->word)
               .compare_exchange_strong(free, m_slot, std::memory_order_acquire);
}

// What the word lets this waiter do.
LockFile::Claim LockFile::ClaimFor(uint32_t word, const Wait& wait) {
    const uint32_t owner = word & kOwnerMask;
    if (owner == 0) {
        return Claim::Take;
    }
    if (owner == kHandedOver) {
        // A hand-over is for the processes that waited before it was made,
        // not for the one that made it and came straight back.
        if (wait.joined &&
            std::atomic_ref<uint32_t>(m_page->handOvers).load(std::memory_order_relaxed) !=
                wait.handOversAtJoin) {
            return Claim::Take;
        }
        const auto since = static_cast<int32_t>(
            TickCount() -
            std::atomic_ref<uint32_t>(m_page->handedAt).load(std::memory_order_relaxed));
        if (since > kRunnableGraceMs || since < -kGraceMs ||
            (since > kGraceMs && !WaiterRunnable())) {
            return Claim::TakeExpired;
        }
        return Claim::Wait;
    }
    // Named as holder while its one taking thread is here: a stale word.
    if (owner == m_slot || !ValidOwner(owner)) {
        return Claim::Take;
    }
    // The kernel is asked once per holder met, and after every full poll.
    if (owner != m_checkedOwner || wait.polled) {
        if (HolderGone(owner)) {
            return Claim::Take;
        }
        m_checkedOwner = owner;
    }
    return Claim::Wait;
}

bool LockFile::Take(uint32_t& word, Claim claim, Wait& wait) {
    std::atomic_ref<uint32_t> lockWord(m_page->word);
    if (!lockWord.compare_exchange_strong(word, m_slot | (word & kWaiting),
                                          std::memory_order_acquire)) {
        return false;
    }
    if (claim == Claim::TakeExpired) {
        // No waiter took the hand-over in time (stopped, or dead): their
        // marks go, and the live ones count themselves again next round.
        std::atomic_ref<uint64_t> waiters(m_page->waiters);
        uint64_t v = waiters.load();
        while (!waiters.compare_exchange_weak(v, uint64_t{RoundOf(v) + 1u} << 32)) {
        }
        for (uint32_t& pid : m_page->waiterPids) {
            std::atomic_ref<uint32_t>(pid).store(0, std::memory_order_relaxed);
        }
        wait.joined = false;
    }
    LeaveWaiters(wait);
    return true;
}

void LockFile::JoinWaiters(Wait& wait) {
    std::atomic_ref<uint64_t> waiters(m_page->waiters);
    uint64_t v = waiters.load();
    if (wait.joined && RoundOf(v) == wait.round) {
        return;
    }
    // A count at its top is garbage; it is dropped with the next round.
    while (CountOf(v) != UINT32_MAX && !waiters.compare_exchange_weak(v, v + 1)) {
    }
    if (!wait.joined && !wait.waited) {
        wait.handOversAtJoin =
            std::atomic_ref<uint32_t>(m_page->handOvers).load(std::memory_order_relaxed);
    }
    wait.joined = true;
    wait.round = RoundOf(v);
    const auto pid = static_cast<uint32_t>(getpid());
    std::atomic_ref<uint32_t>(m_page->waiterPids[pid % kPidHints])
        .store(pid, std::memory_order_relaxed);
}

void LockFile::LeaveWaiters(Wait& wait) {
    if (!wait.joined) {
        return;
    }
    wait.joined = false;
    std::atomic_ref<uint64_t> waiters(m_page->waiters);
    uint64_t v = waiters.load();
    while (RoundOf(v) == wait.round && CountOf(v) != 0 &&
           !waiters.compare_exchange_weak(v, v - 1)) {
    }
    const auto pid = static_cast<uint32_t>(getpid());
    uint32_t mine = pid;
    std::atomic_ref<uint32_t>(m_page->waiterPids[pid % kPidHints])
        .compare_exchange_strong(mine, 0, std::memory_order_relaxed);
}

// Sets kWaiting before sleeping, so the holder wakes someone when it lets go.
bool LockFile::MarkSleeping(uint32_t& word) {
    if ((word & kWaiting) != 0) {
        return true;
    }
    if (!std::atomic_ref<uint32_t>(m_page->word)
             .compare_exchange_strong(word, word | kWaiting, std::memory_order_relaxed)) {
        return false;
    }
    word |= kWaiting;
    return true;
}

// Sleeps until the word changes, a wake, or one poll; true when the poll
// ran out.
bool LockFile::SleepOn(uint32_t word, Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count() +
                      1;
    const int ms = static_cast<int>(left < kPollMs ? left : kPollMs);
    return FutexWait(&m_page->word, word, ms) != 0 && errno == ETIMEDOUT;
}

LockFile::Result LockFile::Acquire(Deadline deadline) {
    // Opened at the first call and kept.
    if (!OpenIfDue()) {
        return Result::NoFile;
    }
    if (TryAcquire()) {
        return Result::Locked;
    }
    m_acquiring.fetch_add(1);
    m_sleepingOn.store(&m_page->word);
    Wait wait;
    Result result = Result::TimedOut;
    std::atomic_ref<uint32_t> lockWord(m_page->word);
    while (!m_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
        uint32_t word = lockWord.load(std::memory_order_acquire);
        const Claim claim = ClaimFor(word, wait);
        if (claim != Claim::Wait) {
            if (Take(word, claim, wait)) {
                result = Result::Locked;
                break;
            }
            continue;
        }
        JoinWaiters(wait);
        if (MarkSleeping(word)) {
            wait.polled = SleepOn(word, deadline);
            wait.waited = true;
        }
    }
    LeaveWaiters(wait);
    m_sleepingOn.store(nullptr);
    m_acquiring.fetch_sub(1);
    return result;
}

void LockFile::Release() {
    std::atomic_ref<uint32_t> lockWord(m_page->word);
    std::atomic_ref<uint64_t> waiters(m_page->waiters);
    uint32_t word = lockWord.load(std::memory_order_relaxed);
    for (;;) {
        if ((word & kOwnerMask) != m_slot) {
            return; // taken over: this process was taken for dead
        }
        if (CountOf(waiters.load()) == 0) {
            if (lockWord.compare_exchange_weak(word, 0, std::memory_order_release)) {
                if ((word & kWaiting) != 0) {
                    FutexWake(&m_page->word, 1);
                }
                return;
            }
            continue;
        }
        std::atomic_ref<uint32_t>(m_page->handedAt).store(TickCount(), std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(m_page->handOvers).fetch_add(1, std::memory_order_relaxed);
        if (lockWord.compare_exchange_weak(word, kHandedOver | kWaiting,
                                           std::memory_order_release)) {
            FutexWake(&m_page->word, 1);
            return;
        }
    }
}

bool LockFile::Shutdown(bool, Deadline deadline) {
    m_stop.store(true, std::memory_order_relaxed);
    // Wakes this process's waiter now rather than at its next poll (the
    // others' waiters look at the word again and sleep on).
    if (uint32_t* word = m_sleepingOn.load()) {
        FutexWake(word, INT32_MAX);
    }
    while (m_acquiring.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        timespec nap{0, 1000000};
        nanosleep(&nap, nullptr);
    }
    return m_acquiring.load() == 0;
}

void LockFile::ForgetAfterFork() {
    if (m_page != nullptr) {
        munmap(m_page, kPageBytes);
        m_page = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_slot = 0;
    m_checkedOwner = 0;
    m_openFailed = false;
    m_acquiring.store(0, std::memory_order_relaxed);
    m_sleepingOn.store(nullptr, std::memory_order_relaxed);
}

bool LockFile::OthersWaiting() const {
    return m_page != nullptr &&
           CountOf(std::atomic_ref<uint64_t>(m_page->waiters).load(std::memory_order_relaxed)) != 0;
}

bool FormatAdapterLockPath(const char* device, char* out, size_t size, AdapterLockKey* key) {
    out[0] = '\0';
    AdapterLockKey k;
    k.ifindex = device != nullptr ? static_cast<int32_t>(if_nametoindex(device)) : 0;
    // The thread's namespace, which may differ from the process's.
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) == 0 || stat("/proc/self/ns/net", &st) == 0) {
        k.netns = st.st_ino;
    }
    if (key != nullptr) {
        *key = k;
    }
    if (k.ifindex == 0 || k.netns == 0) {
        return false;
    }
    const int n = std::snprintf(out, size, "%s/linnet-%u-%llu-%d.lock", LockDirectory(),
                                static_cast<unsigned>(geteuid()),
                                static_cast<unsigned long long>(k.netns), k.ifindex);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void NameAdapterLock(AdapterRecord& adapter) {
    char path[128];
    FormatAdapterLockPath(adapter.deviceName, path, sizeof path, &adapter.lockKey);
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
