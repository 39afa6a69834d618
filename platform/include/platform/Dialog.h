// SPDX-License-Identifier: MIT
// A dialog built from a template on Qt 6 Widgets: controls addressed by ID,
// a message map searched in table order, window timers by number, window
// messages from other threads, modal run.
#pragma once

#include "platform/DialogTemplate.h"
#include "platform/MessageReporter.h"
#include "platform/Messages.h"

#include <QIcon>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

class QDialog;
class QWidget;

namespace plat {

class Dialog;
class ReceiveLog;

// One message map entry. `thunk` calls the derived class's handler.
struct MessageMapEntry {
    unsigned message;
    int controlId; // commands only; -1 otherwise
    unsigned code; // commands only: notify::Clicked, notify::SelChange
    LRESULT (*thunk)(Dialog&, WPARAM, LPARAM);
};

namespace detail {
template <class> struct MemberClass;
template <class C, class R, class... A> struct MemberClass<R (C::*)(A...)> { using type = C; };
template <class C, class R, class... A> struct MemberClass<R (C::*)(A...) const> {
    using type = C;
};
template <auto Handler> using HandlerClass = typename MemberClass<decltype(Handler)>::type;
} // namespace detail

// Button clicked (push button or check box): void Handler().
template <auto Handler> constexpr MessageMapEntry OnClicked(int controlId) {
    return {msg::Command, controlId, notify::Clicked, [](Dialog& d, WPARAM, LPARAM) -> LRESULT {
                (static_cast<detail::HandlerClass<Handler>&>(d).*Handler)();
                return 0;
            }};
}
// Selection changed by the operator in a drop-down list: void Handler().
template <auto Handler> constexpr MessageMapEntry OnSelChange(int controlId) {
    return {msg::Command, controlId, notify::SelChange, [](Dialog& d, WPARAM, LPARAM) -> LRESULT {
                (static_cast<detail::HandlerClass<Handler>&>(d).*Handler)();
                return 0;
            }};
}
// A window message by number: LRESULT Handler(WPARAM, LPARAM).
template <auto Handler> constexpr MessageMapEntry OnMessage(unsigned message) {
    return {message, -1, 0, [](Dialog& d, WPARAM w, LPARAM l) -> LRESULT {
                return (static_cast<detail::HandlerClass<Handler>&>(d).*Handler)(w, l);
            }};
}
// Timer tick: void Handler(std::uintptr_t timerId).
template <auto Handler> constexpr MessageMapEntry OnTimerMessage() {
    return {msg::Timer, -1, 0, [](Dialog& d, WPARAM w, LPARAM) -> LRESULT {
                (static_cast<detail::HandlerClass<Handler>&>(d).*Handler)(w);
                return 0;
            }};
}
// A message without parameters (paint, query drag icon); the handler's result is dropped.
template <auto Handler> constexpr MessageMapEntry OnPlainMessage(unsigned message) {
    return {message, -1, 0, [](Dialog& d, WPARAM, LPARAM) -> LRESULT {
                (static_cast<detail::HandlerClass<Handler>&>(d).*Handler)();
                return 0;
            }};
}

class Dialog {
public:
    // The template must outlive the dialog (templates are static data).
    explicit Dialog(const DialogTemplate& dialogTemplate, Dialog* parent = nullptr);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Builds the window, runs OnInitDialog, runs the modal loop until
    // EndDialog; returns EndDialog's result. The window is gone afterwards.
    int DoModal();
    // Builds the window and runs OnInitDialog without a modal loop (tests);
    // the window stays until Destroy() or the object's end.
    bool Create();
    void Destroy();
    void EndDialog(int result);
    bool IsOpen() const;

    QDialog* Window() const;
    const DialogTemplate& Template() const { return *m_template; }
    // What another thread holds to send messages here.
    WindowHandle Handle() const;

    // Runs the message map (first matching entry wins), else the default
    // handling. User-interface thread only.
    LRESULT Dispatch(unsigned message, WPARAM wParam, LPARAM lParam);
    // From any thread: the handler runs on the user-interface thread and the
    // call returns after it; 0 at once when the window is gone.
    LRESULT SendMessage(unsigned message, WPARAM wParam, LPARAM lParam);
    bool PostMessage(unsigned message, WPARAM wParam, LPARAM lParam);

    // Controls by ID. A missing ID is a programming error (asserted); in
    // release builds the calls do nothing and return -1, 0 or empty.
    QWidget* Item(int id) const;
    QString ItemText(int id) const; // multi-line edits give "\r\n" line breaks
    void SetItemText(int id, const QString& text);
    void SetItemInt(int id, int value); // signed decimal

    // Drop-down lists. Positions count from 0; -1 means none.
    int ListAdd(int id, const QString& text); // position of the new item
    int ListCount(int id) const;
    void ListClear(int id);
    QString ListText(int id, int index) const;
    void ListSetData(int id, int index, std::intptr_t data);
    // Tool tip of one item: room for what the item's text leaves out.
    void ListSetTip(int id, int index, const QString& tip);
    QString ListTip(int id, int index) const;
    std::intptr_t ListData(int id, int index) const; // -1 for a bad position
    int ListSelection(int id) const;
    // Selects position index (-1 clears); returns the position, -1 when out of range.
    int ListSelect(int id, int index);
    // The list's own select-string search: the first item after position
    // `after` whose text begins with `prefix` (case-insensitive), wrapping
    // round; -1 searches from the start. Returns the position or -1 (selection kept).
    int ListSelectPrefix(int id, int after, const QString& prefix);
    // Position of the first item whose data equals `data`, or -1.
    int ListFindData(int id, std::intptr_t data) const;

    // Check boxes.
    bool IsChecked(int id) const;
    void SetChecked(int id, bool checked);

    // Receive logs (multi-line edits with the receive-log style).
    ReceiveLog* Log(int id) const;

    // Window timers 1 and 2 (any number works): setting a running timer again
    // replaces it; periods below 10 ms run at 10 ms. Ticks arrive as
    // msg::Timer with the timer number in wParam, also while a message box is open.
    void SetTimer(std::uintptr_t timerId, unsigned periodMs);
    void KillTimer(std::uintptr_t timerId);
    bool IsTimerRunning(std::uintptr_t timerId) const;
    unsigned TimerPeriod(std::uintptr_t timerId) const; // 0 when not running

    // Big and small window icon.
    void SetIcon(const QIcon& icon);
    QIcon Icon() const;
    bool IsMinimized() const;
    // Inside OnPaint: draw the icon centred in the client area, the way a
    // minimised dialog shows itself.
    void PaintIconCentered(const QIcon& icon);

    // An OK box owned by this dialog.
    void MessageBox(const QString& text, const QString& caption,
                    MessageIcon icon = MessageIcon::None) const;

    // Pixel rectangle of a rectangle in dialog units (base units of the dialog font).
    QRect DialogUnitsToPixels(int x, int y, int width, int height) const;
    // The dialog font's base units (average character width, height) in pixels.
    QSize BaseUnits() const;

protected:
    virtual std::span<const MessageMapEntry> MessageMap() const { return {}; }
    // Runs after the widgets exist; TRUE lets the layer set the focus.
    virtual bool OnInitDialog() { return true; }
    // Binds controls to members after the widgets exist, before OnInitDialog.
    virtual void DoDataExchange() {}
    virtual void OnOK() { EndDialog(IdOk); }
    virtual void OnCancel() { EndDialog(IdCancel); }
    // The default handling of a message that the map did not take.
    LRESULT DefaultHandling(unsigned message, WPARAM wParam, LPARAM lParam);

private:
    friend class DialogWindow;
    struct State;
    std::unique_ptr<State> m_state;
    const DialogTemplate* m_template;
    Dialog* m_parent;
};

} // namespace plat
