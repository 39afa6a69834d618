// SPDX-License-Identifier: MIT
// The adapter lock. Threads of one process take an adapter in turn, first
// come first served (TurnQueue); the thread whose turn it is then takes the
// cross-process lock, a word in a page shared through the adapter's lock file
// (LockFile). The file is keyed by the adapter's identity: its interface
// index and its network namespace, never its place in libpcap's list.
//
// What the lock holds against: processes of other users and crashes. The
// page is mapped only from a regular file that this process's user owns and
// no one else can write, so no other user can shrink it under the mapping or
// write into it; where such a file cannot be had (another user put something
// in its place), the process guards only its own threads and keeps sending.
// Every value read from the page is checked before it is acted on, and the
// kernel's record of open-file-description locks, not the page, says
// whether a holder still lives.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace linnet {

using Deadline = std::chrono::steady_clock::time_point;

// How long a call waits for the adapter before it gives up and answers 5
// without sending.
inline constexpr int kAdapterLockWaitMs = 1000;

// A FIFO lock with a deadline: Unlock hands the turn to the longest waiter,
// so a thread that takes the lock again in a loop queues behind the others.
class TurnQueue {
public:
    // False when the deadline passed first, or Abort was called.
    bool Lock(Deadline deadline);
    // Takes the turn only when no one holds it or waits for it.
    bool TryLock();
    void Unlock();
    // Unload: waiters give up at once and later Locks fail.
    void Abort();
    // Child side of fork: the parent's waiters are not in this process.
    // Only plain stores, as a fork handler must.
    void ResetAfterFork();
    int Waiting();

private:
    struct Waiter {
        Waiter* next = nullptr;
        bool turn = false;
        std::condition_variable wake;
    };
    void Remove(Waiter* w);

    std::mutex m_mutex;
    bool m_held = false;
    bool m_aborted = false;
    Waiter* m_head = nullptr;
    Waiter* m_tail = nullptr;
};

// The page every process of the lock maps from the start of the lock file.
// Any process of the file's user may write anything here at any time: each
// field is read as a plain value and checked, never used as an address.
struct LockPage {
    // The holder's slot, with kWaiting set while someone may sleep on the
    // word; 0 when free, kHandedOver when let go to the waiters.
    uint32_t word;
    // TickCount() of the last hand-over, and how many there were.
    uint32_t handedAt;
    uint32_t handOvers;
    uint32_t reserved;
    // How many processes wait (low half) in which round (high half): a
    // hand-over no one took in time starts a new round with none, so the
    // marks of waiters that died or were stopped are dropped at once.
    uint64_t waiters;
    // Process ids of some waiters (by pid modulo the size), to tell one that
    // is ready to run from one that is stopped; only files under /proc are
    // named with them.
    uint32_t waiterPids[8];
};
static_assert(std::is_standard_layout_v<LockPage> && std::is_trivially_copyable_v<LockPage>);
static_assert(offsetof(LockPage, word) == 0 && offsetof(LockPage, handedAt) == 4 &&
              offsetof(LockPage, handOvers) == 8 && offsetof(LockPage, waiters) == 16 &&
              offsetof(LockPage, waiterPids) == 24 && sizeof(LockPage) == 56);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free &&
              std::atomic_ref<uint64_t>::is_always_lock_free &&
              alignof(LockPage) >= std::atomic_ref<uint64_t>::required_alignment);

// The cross-process lock of one adapter. Taking and letting go of a free
// lock is one atomic operation on LockPage::word, no system call; only a
// process that has to wait sleeps on the word (a futex).
//
// Each process holds an open-file-description lock on one byte past the
// page, its slot (its process id where that byte is free), for as long as it
// uses the file; the word names the holder by slot. The kernel drops the
// byte lock when a process dies, so a waiter asks the kernel whether the
// named holder lives: when it first meets a holder, and after every poll of
// 10 ms. That works for any number of processes. A holder that lets go
// while others wait hands the lock to them: for a short grace only a process
// that was waiting may take it, so a holder coming straight back queues
// behind them, and a waiter that cannot run (stopped, say) is passed over
// once the grace is out.
class LockFile {
public:
    // NoFile: no lock file could be had (none named, or another user's thing
    // in its place); the caller guards its own threads only.
    enum class Result { Locked, NoFile, TimedOut };

    LockFile() = default;
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    // Names the file; a different name drops an opened one. Not while any
    // thread may be in Acquire, Release or TryAcquire.
    void SetPath(const char* path);
    const char* Path() const { return m_path; }

    // Only the thread whose turn it is in the adapter's TurnQueue calls
    // Acquire, TryAcquire and Release.
    Result Acquire(Deadline deadline);
    // Takes a free lock of an opened file; false otherwise (then Acquire).
    bool TryAcquire();
    void Release();
    // Unload: a wait under way is woken and gives up, later ones give up at
    // once. Answers whether no Acquire is still running when it returns (it
    // waits for one until the deadline); exiting or not, the same.
    bool Shutdown(bool exiting, Deadline deadline);
    // Child side of fork: drops the inherited description and mapping (the
    // parent's slot stays the parent's); the child opens its own at its
    // first call. Only system calls and plain stores.
    void ForgetAfterFork();
    // True while the page says another process waits (for tests).
    bool OthersWaiting() const;

private:
    // The steps of Acquire, and what one wait has seen so far.
    struct Wait {
        bool waited = false; // slept at least once
        bool polled = false; // the last sleep ran its full poll
        bool joined = false; // counted among the waiters of `round`
        uint32_t round = 0;
        uint32_t handOversAtJoin = 0;
    };
    enum class Claim { Take, TakeExpired, Wait };
    bool OpenIfDue();
    bool Open();
    void Close();
    Claim ClaimFor(uint32_t word, const Wait& wait);
    bool Take(uint32_t& word, Claim claim, Wait& wait);
    void JoinWaiters(Wait& wait);
    void LeaveWaiters(Wait& wait);
    bool MarkSleeping(uint32_t& word);
    bool SleepOn(uint32_t word, Deadline deadline);
    bool HolderGone(uint32_t owner) const;
    bool WaiterRunnable() const;

    char m_path[128] = {};
    int m_fd = -1;
    LockPage* m_page = nullptr;
    uint32_t m_slot = 0;
    // The last holder seen alive, so the kernel is asked once per holder
    // and again only after a poll ran out.
    uint32_t m_checkedOwner = 0;
    // TickCount() of the last failed open, tried again a second later.
    uint32_t m_openFailedAt = 0;
    bool m_openFailed = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_acquiring{0};
    // The word a wait sleeps on, for Shutdown to wake (Shutdown may run
    // while a call opens the file, so it reads nothing else).
    std::atomic<uint32_t*> m_sleepingOn{nullptr};
};

// An adapter's identity, which names its lock: the interface index within
// its network namespace and that namespace (the inode of its nsfs file).
struct AdapterLockKey {
    uint64_t netns = 0;
    int32_t ifindex = 0; // 0: not a network interface (no lock file)
    bool operator==(const AdapterLockKey&) const = default;
};

struct AdapterRecord;

// Writes the lock file's path for a device as the calling thread's network
// namespace sees it into out; false (out empty) for a name that is no
// network interface or a namespace that cannot be told.
bool FormatAdapterLockPath(const char* device, char* out, size_t size,
                           AdapterLockKey* key = nullptr);

// Keys the adapter's lock by the identity of adapter.deviceName as the
// calling thread's network namespace sees it, and names its lock file
// "<lock dir>/linnet-<euid>-<netns>-<ifindex>.lock" (/run/lock, or /tmp where
// that is missing). Call it whenever the record is opened or opened again;
// a record keyed as before keeps its open lock file.
// The caller guarantees: no thread holds or is taking an AdapterLockGuard on
// this record (no call in flight on its ports) and none starts one until
// this returns; the receive thread does not matter (it never takes the
// cross-process lock). The thread must be in the adapter's namespace.
void NameAdapterLock(AdapterRecord& adapter);

// Holds the adapter for one call: its turn, the cross-process lock and the
// transmit buffer.
class AdapterLockGuard {
public:
    explicit AdapterLockGuard(AdapterRecord& adapter, int waitMs = kAdapterLockWaitMs);
    ~AdapterLockGuard();
    AdapterLockGuard(const AdapterLockGuard&) = delete;
    AdapterLockGuard& operator=(const AdapterLockGuard&) = delete;

    // False when another holder kept the lock for the whole wait.
    bool Held() const { return m_held; }

private:
    AdapterRecord& m_adapter;
    bool m_turn = false;
    bool m_fileLocked = false;
    bool m_held = false;
};

} // namespace linnet
