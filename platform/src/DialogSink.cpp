// SPDX-License-Identifier: MIT
// Cross-thread calls into a dialog: SendMessage, PostMessage and Call from
// worker threads.
#include "DialogState.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>

namespace plat {

// The hand-over of one request: the sender fills the slot and marks it
// Requested; the user-interface thread runs the handler and marks it Done;
// the sender takes the result and empties the slot. The user-interface
// thread is woken by an event once per burst and then waits a moment for the
// next request before it goes back to its event loop, so a stream of
// synchronous calls costs one wake-up each rather than an event round trip.

namespace {

// How long the user-interface thread waits for the next request of a
// stream before it goes back to its event loop.
constexpr std::chrono::microseconds kServerLinger{300};
// The event loop gets its turn (painting, timers) at least this often.
constexpr std::chrono::milliseconds kServeBudget{4};

} // namespace

bool DialogSink::OnUiThread() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void DialogSink::Attach(DialogWindow* window) {
    std::lock_guard lock(m_mutex);
    m_window = window;
    m_alive.store(true, std::memory_order_release);
}

void DialogSink::Detach() {
    std::lock_guard lock(m_mutex);
    m_alive.store(false, std::memory_order_release);
    m_window = nullptr;
    // A request nobody will serve now completes with 0.
    if (m_slot == Slot::Requested) {
        m_result = 0;
        m_slot = Slot::Done;
        m_done.notify_all();
    }
}

void DialogSink::WakeLocked() {
    if (m_window) {
        auto* event = new QEvent(DialogWindow::WakeEvent);
        EventHandedOver(event);
        QCoreApplication::postEvent(m_window, event, Qt::HighEventPriority);
    }
}

LRESULT DialogSink::Send(unsigned message, WPARAM wParam, LPARAM lParam) {
    return Transact(message, wParam, lParam, nullptr);
}

bool DialogSink::Call(const std::function<void()>& fn) {
    return Transact(0, 0, 0, &fn) != 0;
}

bool DialogSink::Post(unsigned message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(m_mutex);
    if (!m_window) {
        return false;
    }
    auto* event = new PostedMessageEvent(message, wParam, lParam);
    EventHandedOver(event);
    QCoreApplication::postEvent(m_window, event);
    return true;
}

LRESULT DialogSink::Run(const Request& request) {
    if (request.fn) {
        (*request.fn)();
        return 1;
    }
    return m_dialog->Dispatch(request.message, request.wParam, request.lParam);
}

LRESULT DialogSink::Transact(unsigned message, WPARAM wParam, LPARAM lParam,
                             const std::function<void()>* fn) {
    if (!m_alive.load(std::memory_order_acquire)) {
        return 0;
    }
    if (OnUiThread()) {
        return Run({message, wParam, lParam, fn});
    }

    std::lock_guard senders(m_sendersMutex);
    std::unique_lock lock(m_mutex);
    if (!m_window) {
        return 0; // the window went away meanwhile
    }
    m_request = {message, wParam, lParam, fn};
    m_result = 0;
    m_slot = Slot::Requested;
    if (m_uiListening) {
        m_requested.notify_one();
    } else {
        WakeLocked();
    }
    m_done.wait(lock, [this] { return m_slot == Slot::Done; });
    m_slot = Slot::Empty;
    return m_result;
}

void DialogSink::ServeRequests() {
    const auto budgetEnd = std::chrono::steady_clock::now() + kServeBudget;
    std::unique_lock lock(m_mutex);
    m_uiListening = true;
    for (;;) {
        if (m_slot == Slot::Requested) {
            m_slot = Slot::Running;
            const Request request = m_request;
            const bool alive = m_window != nullptr;
            // The handler may send, post or close the window: not under the lock.
            lock.unlock();
            const LRESULT result = alive ? Run(request) : 0;
            lock.lock();
            m_result = result;
            m_slot = Slot::Done;
            m_done.notify_all();
            if (std::chrono::steady_clock::now() >= budgetEnd) {
                break;
            }
            continue;
        }
        // Wait a moment for the next request of a stream.
        const bool more = m_requested.wait_for(
            lock, kServerLinger, [this] { return m_slot == Slot::Requested || !m_window; });
        if (!more || !m_window) {
            break;
        }
    }
    // Back to the event loop; a request that came in meanwhile gets a wake-up.
    m_uiListening = false;
    if (m_slot == Slot::Requested) {
        WakeLocked();
    }
}

} // namespace plat
