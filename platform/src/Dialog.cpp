// SPDX-License-Identifier: MIT
#include "platform/Dialog.h"

#include "DialogState.h"

#include <QTimer>

namespace plat {

// The sink is made after the state and keeps a reference back to this dialog; no window, controls
// or timers exist until Create runs.
Dialog::Dialog(const DialogTemplate& dialogTemplate, Dialog* parent)
    : m_state(std::make_unique<State>()), m_template(&dialogTemplate), m_parent(parent) {
    // Shared so that handles from Handle() share this sink; once Destroy detaches it, sends
    // through a handle return 0 and posts return false.
    m_state->sink = std::make_shared<DialogSink>(*this);
}

Dialog::~Dialog() {
    // Destroy returns at once when no window exists, so this is harmless after DoModal has already
    // destroyed the window.
    Destroy();
}

QDialog* Dialog::Window() const {
    return m_state->window;
}

bool Dialog::IsOpen() const {
    // False once EndDialog has run, even while the window still exists until Destroy.
    return m_state->window != nullptr && !m_state->ended;
}

WindowHandle Dialog::Handle() const {
    return WindowHandle(m_state->sink);
}

void Dialog::Destroy() {
    if (!m_state->window) {
        return;
    }
    // Detaching first completes any request a worker thread is blocked on with 0 and stops new
    // sends and posts from reaching the window about to be deleted.
    m_state->sink->Detach();
    // Timers and controls are children of the window and are deleted with it; stopping and
    // forgetting them here keeps timeouts from dispatching during teardown and leaves no stale
    // pointers in the maps.
    for (auto& [id, timer] : m_state->timers) {
        timer->stop();
    }
    m_state->timers.clear();
    m_state->items.clear();
    DialogWindow* window = m_state->window;
    // The pointer is cleared before the delete, so code run during deletion sees no window: IsOpen
    // is false and SetTimer does nothing.
    m_state->window = nullptr;
    delete window;
}

int Dialog::DoModal() {
    // Create returns true at once when a window already exists; -1 means only that creation
    // failed.
    if (!Create()) {
        return -1;
    }
    // OnInitDialog may already have called EndDialog; then the window is never shown modally.
    if (!m_state->ended) {
        m_state->window->exec();
    }
    // Read before Destroy; Create resets the result to 0 for the next run.
    const int result = m_state->result;
    Destroy();
    return result;
}

void Dialog::EndDialog(int result) {
    m_state->result = result;
    m_state->ended = true;
    if (m_state->window) {
        m_state->window->FinishDialog(result);
    }
}

// The first matching entry wins; a command entry must match both the control ID and the
// notification code, so an entry for a click on OK replaces the default call to OnOK.
LRESULT Dialog::Dispatch(unsigned message, WPARAM wParam, LPARAM lParam) {
    for (const MessageMapEntry& entry : MessageMap()) {
        if (entry.message != message) {
            continue;
        }
        if (message == msg::Command &&
            (entry.controlId != CommandId(wParam) || entry.code != CommandCode(wParam))) {
            continue;
        }
        return entry.thunk(*this, wParam, lParam);
    }
    return DefaultHandling(message, wParam, lParam);
}

LRESULT Dialog::DefaultHandling(unsigned message, WPARAM wParam, LPARAM) {
    if (message == msg::Command && CommandCode(wParam) == notify::Clicked) {
        if (CommandId(wParam) == IdOk) {
            OnOK();
        } else if (CommandId(wParam) == IdCancel) {
            OnCancel();
        }
    }
    // Every message returns 0 here, handled or not.
    return 0;
}

LRESULT Dialog::SendMessage(unsigned message, WPARAM wParam, LPARAM lParam) {
    return m_state->sink->Send(message, wParam, lParam);
}

bool Dialog::PostMessage(unsigned message, WPARAM wParam, LPARAM lParam) {
    return m_state->sink->Post(message, wParam, lParam);
}

// ---- timers ---------------------------------------------------------------------

void Dialog::SetTimer(std::uintptr_t timerId, unsigned periodMs) {
    // Without a window the call is ignored, so timers can only be set once Create has run.
    if (!m_state->window) {
        return;
    }
    // The map entry is made on first use; setting an existing ID again restarts that timer with
    // the new period.
    QTimer*& timer = m_state->timers[timerId];
    if (!timer) {
        timer = new QTimer(m_state->window);
        // The window as context object drops the connection when the window is deleted; the timer
        // ID arrives as wParam.
        QObject::connect(timer, &QTimer::timeout, m_state->window,
                         [this, timerId] { Dispatch(msg::Timer, timerId, 0); });
    }
    // The platform's shortest timer period.
    constexpr unsigned kMinimumPeriod = 10;
    // A period of 0 or 5 ms runs at 10 ms.
    timer->start(static_cast<int>(std::max(periodMs, kMinimumPeriod)));
}

// A killed timer stays in the map, stopped, and SetTimer restarts it.
void Dialog::KillTimer(std::uintptr_t timerId) {
    auto it = m_state->timers.find(timerId);
    if (it != m_state->timers.end()) {
        it->second->stop();
    }
}

bool Dialog::IsTimerRunning(std::uintptr_t timerId) const {
    auto it = m_state->timers.find(timerId);
    return it != m_state->timers.end() && it->second->isActive();
}

unsigned Dialog::TimerPeriod(std::uintptr_t timerId) const {
    auto it = m_state->timers.find(timerId);
    // Both unknown and stopped timers report a period of 0.
    if (it == m_state->timers.end() || !it->second->isActive()) {
        return 0;
    }
    return static_cast<unsigned>(it->second->interval());
}

// ---- icon, painting, message boxes -------------------------------------------------

void Dialog::SetIcon(const QIcon& icon) {
    // Kept in the state so that Create gives a later window the same icon.
    m_state->icon = icon;
    if (m_state->window) {
        m_state->window->setWindowIcon(icon);
    }
}

QIcon Dialog::Icon() const {
    return m_state->icon;
}

bool Dialog::IsMinimized() const {
    return m_state->window && m_state->window->isMinimized();
}

void Dialog::PaintIconCentered(const QIcon& icon) {
    if (m_state->window) {
        // PaintIcon draws only while a paint message is being dispatched.
        m_state->window->PaintIcon(icon);
    }
}

void Dialog::MessageBox(const QString& text, const QString& caption, MessageIcon icon) const {
    ShowMessage(this, text.toStdString(), caption.toStdString(), icon);
}

} // namespace plat
