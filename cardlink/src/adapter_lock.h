// The adapter lock: every process that loads the library takes turns on an
// adapter by its index, through an open-file-description lock on a lock file
// (the kernel drops it when a holder dies), and the threads of one process
// take turns on the transmit buffer through the adapter's txMutex.
#pragma once

#include "registry.h"

namespace linnet {

// How long a call waits for another holder of the adapter lock before it
// gives up and answers 5 without sending.
inline constexpr int kAdapterLockWaitMs = 1000;

// Sets adapter.lockPath for the adapter's index.
void NameAdapterLock(AdapterRecord& adapter);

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
    bool m_holder = false;     // holderMutex taken
    bool m_fileLocked = false; // file lock taken on m_adapter.lockFd
    bool m_held = false;
};

// Closes the lock files inherited from the parent (child side of fork).
void ForgetLockFilesAfterFork();

} // namespace linnet
