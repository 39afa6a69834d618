// SPDX-License-Identifier: MIT
// The adapter lock. Threads of one process take an adapter in turn, first
// come first served (TurnQueue); the thread whose turn it is then takes the
// cross-process lock, an open-file-description lock on a lock file named
// after the adapter's index (LockFile). The kernel drops that lock when a
// holder dies, so a crashed process never blocks the others.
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

// The cross-process lock on one lock file. Only the thread whose turn it is
// in the adapter's TurnQueue calls Acquire and Release. A contended lock is
// waited for by a helper thread blocked in F_OFD_SETLKW, so it is taken the
// moment the other holder lets go; the caller waits for the helper with its
// deadline.
class LockFile {
public:
    enum class Result { Locked, NoFile, TimedOut };

    ~LockFile();
    void SetPath(const char* path);
    const char* Path() const { return m_path; }

    Result Acquire(Deadline deadline);
    void Release();
    // Unload: ends the helper. At process exit a helper blocked on another
    // process's lock past the deadline is left behind; answers whether it
    // ended.
    bool Shutdown(bool exiting, Deadline deadline);
    // Child side of fork: drops the inherited description (the parent's
    // locks stay the parent's) and the helper the child does not have.
    void ForgetAfterFork();

private:
    static void* HelperMain(void* self);
    void HelperLoop();

    char m_path[64] = {};
    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_wanted = false;  // the turn holder waits for the lock
    bool m_granted = false; // the helper took it for the turn holder
    bool m_blocked = false; // the helper is inside F_OFD_SETLKW
    bool m_stop = false;
    bool m_started = false;
    std::atomic<bool> m_ended{false};
    pthread_t m_helper{};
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
