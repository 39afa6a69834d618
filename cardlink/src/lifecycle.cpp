// SPDX-License-Identifier: MIT
#include "lifecycle.h"

#include "adapters.h"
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

// Present only under LeakSanitizer.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

namespace linnet {

namespace {

std::atomic<int32_t> callsInFlight{0};
std::atomic<bool> callsClosed{false};
bool loaded = false;

// A child of fork starts its captures and threads at its first call.
std::atomic<bool> childPending{false};
std::mutex childStart;

std::atomic<sem_t*> exitMarker{nullptr};

bool ProcessExiting() {
    sem_t* marker = exitMarker.load();
    int value = 0;
    return marker != nullptr && sem_getvalue(marker, &value) == 0 && value > 0;
}

void AfterForkInChild() {
    // Only async-signal-safe work here: plain stores, close, dup3, open.
    callsInFlight.store(0);
    new (&childStart) std::mutex;
    ForgetThreadsAfterFork();
    for (int32_t i = 0; i < adapterCount; ++i) {
        AdapterRecord& adapter = adapters[i];
        adapter.turn.ResetAfterFork();
        adapter.lockFile.ForgetAfterFork();
        new (&adapter.txMutex) std::mutex;
        for (CardRecord* c = adapter.cards.load(); c != nullptr; c = c->next.load()) {
            new (&c->bindingLock) std::mutex;
        }
    }
    childPending.store(loaded && !callsClosed.load());
}

void StartChildThreads() {
    std::lock_guard<std::mutex> hold(childStart);
    if (!childPending.load(std::memory_order_acquire)) {
        return;
    }
    for (int32_t i = 0; i < adapterCount; ++i) {
        // The parent's capture (its descriptor now /dev/null) is dropped and
        // the adapter opened again for this process.
        CloseAdapter(adapters[i]);
        adapters[i].stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        OpenAdapter(i);
    }
    StartWatchdog();
    childPending.store(false, std::memory_order_release);
}

bool DrainCalls(Deadline deadline) {
    while (callsInFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        timespec nap{0, 1000000};
        nanosleep(&nap, nullptr);
    }
    return callsInFlight.load() == 0;
}

} // namespace

CallScope::CallScope() {
    // Paired with Unload's close: either this call sees it, or Unload sees
    // this call in flight. A call that sees it touches nothing and leaves
    // the count at once, so callers in a loop cannot keep the unload waiting.
    callsInFlight.fetch_add(1);
    m_open = !callsClosed.load();
    if (!m_open) {
        callsInFlight.fetch_sub(1);
    } else if (childPending.load(std::memory_order_acquire)) {
        StartChildThreads();
    }
}

CallScope::~CallScope() {
    if (m_open) {
        callsInFlight.fetch_sub(1, std::memory_order_release);
    }
}

void WatchForExit() {
    if (exitMarker.load() != nullptr) {
        return;
    }
    auto* marker = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (marker == nullptr || sem_init(marker, 0, 0) != 0) {
        std::free(marker);
        return;
    }
    sem_t* none = nullptr;
    if (!exitMarker.compare_exchange_strong(none, marker)) {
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
    callsClosed.store(false);
    pthread_atfork(nullptr, nullptr, &AfterForkInChild);
    EnumerateAdapters();
    for (int32_t i = 0; i < adapterCount; ++i) {
        OpenAdapter(i);
    }
    loaded = StartWatchdog();
    if (!loaded) {
        Unload();
    }
    return loaded;
}

void Unload() {
    const bool exiting = ProcessExiting();
    callsClosed.store(true);
    childPending.store(false);
    for (int32_t i = 0; i < adapterCount; ++i) {
        adapters[i].turn.Abort();
    }
    // One bound for everything, however many adapters have a callback that
    // does not return.
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopBoundMs);
    bool ended = StopWatchdog(exiting, deadline);
    for (int32_t i = 0; i < adapterCount; ++i) {
        ended = StopReceiveThread(adapters[i], exiting, deadline) && ended;
        ended = adapters[i].lockFile.Shutdown(exiting, deadline) && ended;
    }
    // A thread that did not end, or a call still in flight, may yet touch
    // the captures and records: they are left to the process's exit.
    if (!ended || !DrainCalls(deadline)) {
        return;
    }
    for (int32_t i = 0; i < adapterCount; ++i) {
        CloseAdapter(adapters[i]);
    }
    FreeRegistry();
    FreeDeviceList();
    loaded = false;
}

} // namespace linnet
