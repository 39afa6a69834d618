// Cross-thread calls into a dialog: SendMessage, PostMessage and Call from
// worker threads.
#include "DialogState.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

// The hand-over of one request: the sender fills the slot and sets the state
// word to Requested; the user-interface thread runs the handler and sets Done;
// the sender takes the result and sets Empty. Each side first polls the state
// word for a few microseconds (the other side usually answers that fast when
// it has a processor) and then sleeps on it with a futex, so a busy machine
// costs a wake-up, never a spinning time slice.

namespace {

using Clock = std::chrono::steady_clock;

int* Word(std::atomic<int>& word) {
    return reinterpret_cast<int*>(&word);
}

// Sleeps while `word` holds `expected`, at most `timeout` (null: no limit).
void FutexWait(std::atomic<int>& word, int expected, const timespec* timeout) {
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWake(std::atomic<int>& word) {
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

timespec ToTimespec(std::chrono::nanoseconds ns) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return {static_cast<time_t>(secs.count()), static_cast<long>((ns - secs).count())};
}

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
    std::lock_guard lock(m_postMutex);
    m_window = window;
    m_alive.store(true, std::memory_order_seq_cst);
}

void DialogSink::Detach() {
    m_alive.store(false, std::memory_order_seq_cst);
    {
        std::lock_guard lock(m_postMutex);
        m_window = nullptr;
    }
    // A request nobody will serve now completes with 0.
    int expected = Requested;
    if (m_state.compare_exchange_strong(expected, Done, std::memory_order_seq_cst))
        FutexWake(m_state);
}

void DialogSink::Wake() {
    std::lock_guard lock(m_postMutex);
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
    std::lock_guard lock(m_postMutex);
    if (!m_window)
        return false;
    auto* event = new PostedMessageEvent(message, wParam, lParam);
    EventHandedOver(event);
    QCoreApplication::postEvent(m_window, event);
    return true;
}

LRESULT DialogSink::Transact(unsigned message, WPARAM wParam, LPARAM lParam,
                             const std::function<void()>* fn) {
    if (!m_alive.load(std::memory_order_acquire))
        return 0;
    if (OnUiThread()) {
        if (fn) {
            (*fn)();
            return 1;
        }
        return m_dialog->Dispatch(message, wParam, lParam);
    }

    std::lock_guard senders(m_sendersMutex);
    m_message = message;
    m_wParam = wParam;
    m_lParam = lParam;
    m_fn = fn;
    m_result = 0;
    m_state.store(Requested, std::memory_order_seq_cst);
    if (!m_alive.load(std::memory_order_seq_cst)) {
        // The window went away meanwhile; nobody will serve the request.
        int expected = Requested;
        m_state.compare_exchange_strong(expected, Done, std::memory_order_seq_cst);
    } else {
        const int listener = m_uiListening.load(std::memory_order_seq_cst);
        if (listener == NotListening)
            Wake();
        else if (listener == ListeningAsleep)
            FutexWake(m_state);
    }

    int state = m_senderPoll.Poll(m_state, [](int value) { return value == Done; });
    while (state != Done) {
        m_senderAsleep.store(true, std::memory_order_seq_cst);
        state = m_state.load(std::memory_order_seq_cst);
        if (state != Done)
            FutexWait(m_state, state, nullptr);
        m_senderAsleep.store(false, std::memory_order_relaxed);
        state = m_state.load(std::memory_order_acquire);
    }
    const LRESULT result = m_result;
    m_state.store(Empty, std::memory_order_release);
    return result;
}

void DialogSink::ServeRequests() {
    const auto budgetEnd = Clock::now() + kServeBudget;
    m_uiListening.store(ListeningAwake, std::memory_order_seq_cst);
    for (;;) {
        int expected = Requested;
        if (m_state.compare_exchange_strong(expected, Running, std::memory_order_seq_cst)) {
            LRESULT result = 0;
            if (m_alive.load(std::memory_order_acquire)) {
                if (m_fn) {
                    (*m_fn)();
                    result = 1;
                } else {
                    result = m_dialog->Dispatch(m_message, m_wParam, m_lParam);
                }
            }
            m_result = result;
            m_state.store(Done, std::memory_order_seq_cst);
            if (m_senderAsleep.load(std::memory_order_seq_cst))
                FutexWake(m_state);
            if (Clock::now() < budgetEnd)
                continue;
            break;
        }
        // Wait a moment for the next request of a stream.
        int state = m_serverPoll.Poll(m_state, [](int value) { return value == Requested; });
        const auto lingerEnd = Clock::now() + kServerLinger;
        while (state != Requested && m_alive.load(std::memory_order_acquire)) {
            const auto left = lingerEnd - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            m_uiListening.store(ListeningAsleep, std::memory_order_seq_cst);
            state = m_state.load(std::memory_order_seq_cst);
            if (state != Requested) {
                const timespec timeout = ToTimespec(left);
                FutexWait(m_state, state, &timeout);
            }
            m_uiListening.store(ListeningAwake, std::memory_order_seq_cst);
            state = m_state.load(std::memory_order_acquire);
        }
        if (state != Requested)
            break;
    }
    // Back to the event loop; a request that slipped in meanwhile gets a wake-up.
    m_uiListening.store(NotListening, std::memory_order_seq_cst);
    if (m_state.load(std::memory_order_seq_cst) == Requested)
        Wake();
}

} // namespace plat
