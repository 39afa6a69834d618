// The Qt window behind a plat::Dialog and the receiving end of its messages.
#pragma once

#include "platform/Dialog.h"

#include <QDialog>
#include <QEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {

// Events cross threads through Qt's queue, whose locks the thread sanitizer
// cannot see (Qt is not instrumented); tell it about the hand-over.
inline void EventHandedOver([[maybe_unused]] QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#endif
}
inline void EventReceived([[maybe_unused]] QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#endif
}

class DialogWindow;

// Polls a state word before sleeping on it, for as long as polling has lately
// paid off. With a processor free for each side the answer comes within a
// few microseconds and polling saves two sleeps and wake-ups per message; on
// a busy machine the other side is rarely running, polls fail, and the
// budget shrinks to nothing (probed again now and then).
class AdaptivePoll {
public:
    template <class Pred> int Poll(const std::atomic<int>& state, Pred done) {
        int value = state.load(std::memory_order_acquire);
        if (done(value))
            return value;
        auto budget = m_budget;
        if (++m_count % kProbeEvery == 0)
            budget = std::max(budget, kProbe);
        if (budget <= std::chrono::nanoseconds::zero())
            return value;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + budget;
        for (unsigned i = 1;; ++i) {
            __builtin_ia32_pause();
            value = state.load(std::memory_order_acquire);
            if (done(value)) {
                const auto took = std::chrono::steady_clock::now() - start;
                m_budget = std::min<std::chrono::nanoseconds>(
                    std::max<std::chrono::nanoseconds>(m_budget, 2 * took + kStep), kMax);
                return value;
            }
            if ((i & 15) == 0 && std::chrono::steady_clock::now() >= end)
                break;
        }
        m_budget = m_budget / 2 < kStep ? std::chrono::nanoseconds::zero() : m_budget / 2;
        return value;
    }

private:
    static constexpr std::chrono::nanoseconds kStep{1000};
    static constexpr std::chrono::nanoseconds kMax{50000};
    static constexpr std::chrono::nanoseconds kProbe{20000};
    static constexpr unsigned kProbeEvery = 256;
    std::chrono::nanoseconds m_budget{kProbe};
    unsigned m_count = 0;
};

// Cross-thread calls into one window. One request slot: senders take turns,
// the user-interface thread is woken by an event once per burst and then
// keeps serving requests that follow closely, so a stream of synchronous
// messages costs a hand-over each rather than an event round trip each.
class DialogSink : public MessageSink {
public:
    explicit DialogSink(Dialog& dialog) : m_dialog(&dialog) {}

    LRESULT Send(unsigned message, WPARAM wParam, LPARAM lParam) override;
    bool Post(unsigned message, WPARAM wParam, LPARAM lParam) override;
    bool Call(const std::function<void()>& fn) override;

    // User-interface thread only.
    void Attach(DialogWindow* window);
    void Detach();
    void ServeRequests();

private:
    enum : int { Empty = 0, Requested = 1, Running = 2, Done = 3 };
    enum : int { NotListening = 0, ListeningAwake = 1, ListeningAsleep = 2 };

    LRESULT Transact(unsigned message, WPARAM wParam, LPARAM lParam,
                     const std::function<void()>* fn);
    bool OnUiThread() const;
    void Wake();

    Dialog* m_dialog;
    std::atomic<bool> m_alive{false};
    std::mutex m_sendersMutex; // one request in the slot at a time
    std::mutex m_postMutex;    // guards m_window against Detach
    DialogWindow* m_window = nullptr;

    std::atomic<int> m_state{Empty};
    std::atomic<int> m_uiListening{NotListening};
    std::atomic<bool> m_senderAsleep{false};
    AdaptivePoll m_senderPoll; // senders take turns, so one is enough
    AdaptivePoll m_serverPoll;
    unsigned m_message = 0;
    WPARAM m_wParam = 0;
    LPARAM m_lParam = 0;
    const std::function<void()>* m_fn = nullptr;
    LRESULT m_result = 0;
};

class DialogWindow : public QDialog {
public:
    static constexpr QEvent::Type WakeEvent = static_cast<QEvent::Type>(QEvent::User + 101);
    static constexpr QEvent::Type PostedEvent = static_cast<QEvent::Type>(QEvent::User + 102);

    DialogWindow(Dialog& dialog, QWidget* parent);

    void PaintIcon(const QIcon& icon);
    void FinishDialog(int result) { QDialog::done(result); }

    void reject() override;
    void accept() override;
    void done(int result) override;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Dialog& m_dialog;
    bool m_inPaint = false;
};

class PostedMessageEvent : public QEvent {
public:
    PostedMessageEvent(unsigned message, WPARAM wParam, LPARAM lParam)
        : QEvent(DialogWindow::PostedEvent), m_message(message), m_wParam(wParam),
          m_lParam(lParam) {}
    unsigned m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

} // namespace plat
