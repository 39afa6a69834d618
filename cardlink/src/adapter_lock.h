// SPDX-License-Identifier: MIT
// The adapter lock. Threads of one process take an adapter in turn, first
// come first served (TurnQueue); the thread whose turn it is then takes the
// cross-process lock, a lock word shared through the lock file named after
// the adapter's index (LockFile). A crashed holder never blocks the others
// for longer than a poll, and a process stopped while it waits blocks no one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

// The cross-process lock of one adapter: a lock word in a small mapping of
// the lock file, shared by every process that uses the adapter. Taking and
// letting go of a free lock is one atomic operation, no system call; only a
// process that has to wait sleeps on the word (a futex).
//
// Each process holds an open-file-description lock on one byte of the file,
// its slot, for as long as it uses the file; the word names the holder by
// that slot, and a process that waits marks its slot's bit beside it. The
// kernel drops the byte lock when a process dies, so a waiter sees a dead
// holder and takes the lock over. A holder that lets go while others wait
// hands the lock to them: for a short grace only a process that was waiting
// may take it, so a holder coming straight back queues behind them, and a
// waiter that cannot run (stopped, say) is passed over once the grace is out. Nothing read from the
// mapping is trusted beyond a word's value: another user's process can hold the lock, never make
// this process touch memory outside the word.
class LockFile {
public:
    enum class Result { Locked, NoFile, TimedOut };

    LockFile() = default;
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    void SetPath(const char* path);
    const char* Path() const { return m_path; }

    // Only the thread whose turn it is in the adapter's TurnQueue calls
    // Acquire and Release.
    Result Acquire(Deadline deadline);
    // Takes a free lock of an opened file; false otherwise (then Acquire).
    bool TryAcquire();
    void Release();
    // Unload: a wait under way gives up within one poll, later ones at once.
    // Answers true (nothing is left running).
    bool Shutdown(bool exiting, Deadline deadline);
    // Child side of fork: drops the inherited description and mapping (the
    // parent's slot stays the parent's); the child opens its own at its
    // first call. Only system calls and plain stores.
    void ForgetAfterFork();
    // True while the lock word says another process waits (for tests).
    bool OthersWaiting() const;

private:
    bool Open();
    bool HolderGone(uint32_t owner) const;
    bool WaiterRunnable(uint64_t marks) const;

    char m_path[64] = {};
    int m_fd = -1;
    void* m_map = nullptr;
    uint32_t* m_word = nullptr;
    uint32_t* m_handedAt = nullptr;
    uint64_t* m_waiters = nullptr;
    uint32_t* m_pids = nullptr;
    uint32_t* m_handOvers = nullptr;
    uint32_t m_slot = 0;
    std::atomic<bool> m_stop{false};
};

struct AdapterRecord;

// Sets the adapter's lock file for its index.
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
