// SPDX-License-Identifier: MIT
// Window messages: numbers, parameter types and the handle that another
// thread uses to reach a window. Free of Qt so that code running on worker
// threads (and its tests) needs no user-interface library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Message numbers as the dialog code knows them.
namespace msg {
inline constexpr unsigned Paint = 15;
inline constexpr unsigned QueryDragIcon = 55;
inline constexpr unsigned Command = 273;
inline constexpr unsigned Timer = 275;
inline constexpr unsigned User = 1024;
} // namespace msg

// Notification codes carried in the high word of a command's wParam.
namespace notify {
inline constexpr unsigned Clicked = 0;   // push button or check box
inline constexpr unsigned SelChange = 1; // drop-down list, operator's choice only
} // namespace notify

// Command IDs the dialog layer itself sends (Enter and Esc / close box).
inline constexpr int IdOk = 1;
inline constexpr int IdCancel = 2;

constexpr WPARAM MakeCommandParam(int controlId, unsigned code) {
    return (static_cast<WPARAM>(code & 0xFFFFu) << 16) | (static_cast<WPARAM>(controlId) & 0xFFFFu);
}
constexpr int CommandId(WPARAM wParam) {
    // Control IDs are 16-bit; -1 (labels) comes back as 0xFFFF and is never a command.
    return static_cast<int>(wParam & 0xFFFFu);
}
constexpr unsigned CommandCode(WPARAM wParam) {
    return static_cast<unsigned>((wParam >> 16) & 0xFFFFu);
}

// The receiving end of a window's messages. The dialog layer implements it for
// its windows; tests implement it to record what a worker sends.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Runs the window's handler on the window's own thread and returns its
    // result after it has run. Returns 0 at once when the window is gone.
    virtual LRESULT Send(unsigned message, WPARAM wParam, LPARAM lParam) = 0;
    // Queues the message for the window's thread; false when the window is gone.
    virtual bool Post(unsigned message, WPARAM wParam, LPARAM lParam) = 0;
    // Runs fn on the window's thread and returns after it; false (fn not run)
    // when the window is gone. Used for work that must happen on that thread,
    // such as a message box raised by a worker.
    virtual bool Call(const std::function<void()>& fn) = 0;
};

// What a worker holds to reach a window: copyable, safe to use from any thread
// and after the window has gone (calls then return at once).
class WindowHandle {
public:
    WindowHandle() = default;
    explicit WindowHandle(std::shared_ptr<MessageSink> sink) : m_sink(std::move(sink)) {}

    LRESULT SendMessage(unsigned message, WPARAM wParam, LPARAM lParam) const {
        return m_sink ? m_sink->Send(message, wParam, lParam) : 0;
    }
    bool PostMessage(unsigned message, WPARAM wParam, LPARAM lParam) const {
        return m_sink ? m_sink->Post(message, wParam, lParam) : false;
    }
    bool Call(const std::function<void()>& fn) const { return m_sink ? m_sink->Call(fn) : false; }

    explicit operator bool() const { return m_sink != nullptr; }
    bool operator==(const WindowHandle& other) const { return m_sink == other.m_sink; }
    MessageSink* Sink() const { return m_sink.get(); }

private:
    std::shared_ptr<MessageSink> m_sink;
};

} // namespace plat
