// SPDX-License-Identifier: MIT
#include "lifecycle.h"

#include "adapters.h"
#include "links.h"
#include "registry.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

// Present only under LeakSanitizer; the name is the sanitizer's interface.
extern "C" void __lsan_ignore_object(const void* p) // NOLINT(bugprone-reserved-identifier)
    __attribute__((weak));

namespace linnet {

namespace {

std::atomic<int32_t> g_callsInFlight{0};
std::atomic<bool> g_callsClosed{false};
bool g_loaded = false;

// A child of fork starts its captures and threads at its first call.
std::atomic<bool> g_childPending{false};
std::mutex g_childStart;

std::atomic<sem_t*> g_exitMarker{nullptr};

bool ProcessExiting() {
    sem_t* marker = g_exitMarker.load();
    int value = 0;
    return marker != nullptr && sem_getvalue(marker, &value) == 0 && value > 0;
}

void AfterForkInChild() {
    // Only async-signal-safe work here: plain stores, close, dup3, open.
    g_callsInFlight.store(0);
    new (&g_childStart) std::mutex;
    ForgetLinkWatchAfterFork();
    ForgetThreadsAfterFork();
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        AdapterRecord& adapter = g_adapters[i];
        adapter.turn.ResetAfterFork();
        adapter.lockFile.ForgetAfterFork();
        new (&adapter.txMutex) std::mutex;
        new (&adapter.statsMutex) std::mutex;
        for (CardRecord* c = adapter.cards.load(); c != nullptr; c = c->next.load()) {
            new (&c->bindingLock) std::mutex;
        }
    }
    g_childPending.store(g_loaded && !g_callsClosed.load());
}

void StartChildThreads() {
    std::lock_guard<std::mutex> hold(g_childStart);
    if (!g_childPending.load(std::memory_order_acquire)) {
        return;
    }
    // Subscribed before the adapters are opened, as at load.
    OpenLinkEvents();
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        // The parent's capture (its descriptor now /dev/null) is dropped and
        // the adapter opened again for this process.
        CloseAdapter(g_adapters[i]);
        RenewStopRequest(g_adapters[i]);
        OpenAdapter(i);
    }
    StartWatchdog();
    StartLinkWatch();
    g_childPending.store(false, std::memory_order_release);
}

bool DrainCalls(Deadline deadline) {
    while (g_callsInFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        timespec nap{0, 1000000};
        nanosleep(&nap, nullptr);
    }
    return g_callsInFlight.load() == 0;
}

} // namespace

CallScope::CallScope() {
    // Paired with Unload's close: either this call sees it, or Unload sees
    // this call in flight. A call that sees it touches nothing and leaves
    // the count at once, so callers in a loop cannot keep the unload waiting.
    g_callsInFlight.fetch_add(1);
    m_open = !g_callsClosed.load();
    if (!m_open) {
        g_callsInFlight.fetch_sub(1);
    } else if (g_childPending.load(std::memory_order_acquire)) {
        StartChildThreads();
    }
}

CallScope::~CallScope() {
    if (m_open) {
        g_callsInFlight.fetch_sub(1, std::memory_order_release);
    }
}

void WatchForExit() {
    if (g_exitMarker.load() != nullptr) {
        return;
    }
    auto* marker = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (marker == nullptr || sem_init(marker, 0, 0) != 0) {
        std::free(marker);
        return;
    }
    sem_t* none = nullptr;
    if (!g_exitMarker.compare_exchange_strong(none, marker)) {
        sem_destroy(marker);
        std::free(marker);
        return;
    }
    // Registered as the program's own exit handler (no DSO handle), so it
    // runs at exit() before the library's destructor and never at dlclose;
    // the handler is sem_post, outside this library, so it stays valid once
    // the library is unmapped, and the marker is left to it. Taken from libc
    // itself: a sanitizer's wrapper of __cxa_atexit calls handlers without
    // their argument.
    using CxaAtexit = int (*)(void (*)(void*), void*, void*);
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    auto* registerAtExit =
        libc != nullptr ? reinterpret_cast<CxaAtexit>(dlsym(libc, "__cxa_atexit")) : nullptr;
    if (registerAtExit != nullptr) {
        registerAtExit(reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post)),
                       marker, nullptr);
    }
    // Only libc's exit list refers to it once the library is unloaded.
    if (&__lsan_ignore_object != nullptr) {
        __lsan_ignore_object(marker);
    }
    if (libc != nullptr) {
        dlclose(libc);
    }
}

bool Load() {
    g_callsClosed.store(false);
    pthread_atfork(nullptr, nullptr, &AfterForkInChild);
    // Without link events the adapters stay as the device list has them.
    OpenLinkEvents();
    EnumerateAdapters();
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        OpenAdapter(i);
    }
    g_loaded = StartWatchdog();
    if (!g_loaded) {
        Unload();
        return false;
    }
    StartLinkWatch();
    return true;
}

void Unload() {
    const bool exiting = ProcessExiting();
    g_callsClosed.store(true);
    g_childPending.store(false);
    AskLinkWatchToEnd();
    auto abortTurns = [] {
        const int32_t count = g_adapterCount.load();
        for (int32_t i = 0; i < count; ++i) {
            g_adapters[i].turn.Abort();
        }
    };
    abortTurns();
    // One bound for everything, however many adapters have a callback that
    // does not return.
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopBoundMs);
    bool ended = StopWatchdog(exiting, deadline);
    // The link thread adds and opens adapters: once it is gone the table
    // stays as it is. If it is still running, everything is left to the exit.
    if (!StopLinkWatch(exiting, deadline)) {
        return;
    }
    abortTurns();
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        ended = StopReceiveThread(g_adapters[i], exiting, deadline) && ended;
        ended = g_adapters[i].lockFile.Shutdown(exiting, deadline) && ended;
    }
    // A thread that did not end, or a call still in flight, may yet touch
    // the captures and records: they are left to the process's exit.
    if (!ended || !DrainCalls(deadline)) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        CloseAdapter(g_adapters[i]);
    }
    FreeRegistry();
    FreeDeviceList();
    g_loaded = false;
}

} // namespace linnet
