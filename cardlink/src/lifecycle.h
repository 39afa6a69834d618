// SPDX-License-Identifier: MIT
// The library in the life of a process: load and unload, threads that still
// call while the process exits, and the child of fork.
#pragma once

namespace linnet {

// Load answers false only when the watchdog could not be started; the library
// then stays without adapters.
bool Load();
// Frees everything once no thread of the library and no call can still use
// it. At process exit every wait is bounded and what may still be in use is
// left to the exit; at dlclose a thread inside a port callback is waited for,
// because its code is about to be unmapped.
void Unload();

// Every export runs inside one: after unload has begun a call answers
// without touching the registry, and the first call in a child of fork
// starts the child's own captures and threads.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool Open() const { return m_open; }

private:
    bool m_open;
};

// Called when a port callback is set: from then on a callback may never
// return, and the unload must know whether it runs at process exit.
void WatchForExit();

} // namespace linnet
