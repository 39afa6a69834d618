// SPDX-License-Identifier: MIT
// The Qt window behind a plat::Dialog and the receiving end of its messages.
#pragma once

#include "platform/Dialog.h"

#include <QDialog>
#include <QEvent>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

// GCC says __SANITIZE_THREAD__, clang __has_feature(thread_sanitizer).
#if defined(__SANITIZE_THREAD__)
#define PLAT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_THREAD_SANITIZER 1
#endif
#endif
#if defined(PLAT_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {

// Events cross threads through Qt's queue, whose locks the thread sanitizer
// cannot see (Qt is not instrumented); tell it about the hand-over.
inline void EventHandedOver([[maybe_unused]] QEvent* event) {
#if defined(PLAT_THREAD_SANITIZER)
    __tsan_release(event);
#endif
}
inline void EventReceived([[maybe_unused]] QEvent* event) {
#if defined(PLAT_THREAD_SANITIZER)
    __tsan_acquire(event);
#endif
}

class DialogWindow;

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
    struct Request {
        unsigned message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        const std::function<void()>* fn = nullptr; // Call instead of a message
    };
    enum class Slot { Empty, Requested, Running, Done };

    LRESULT Transact(unsigned message, WPARAM wParam, LPARAM lParam,
                     const std::function<void()>* fn);
    LRESULT Run(const Request& request);
    bool OnUiThread() const;
    void WakeLocked();

    Dialog* m_dialog;
    // Read without the lock on the user-interface thread's direct path.
    std::atomic<bool> m_alive{false};
    std::mutex m_sendersMutex; // one request in the slot at a time

    std::mutex m_mutex;                  // guards the fields below
    std::condition_variable m_requested; // the slot was filled
    std::condition_variable m_done;      // the slot's request was handled
    DialogWindow* m_window = nullptr;    // null once the window is gone
    bool m_uiListening = false;          // ServeRequests is waiting for the next request
    Slot m_slot = Slot::Empty;
    Request m_request;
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
