// SPDX-License-Identifier: MIT
// Every message box of the program goes through one reporter: Qt message
// boxes in the program, a recording reporter in tests. Free of Qt.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class Dialog;

enum class MessageIcon { None, Information, Warning, Error };

struct MessageBoxCall {
    std::string text;    // UTF-8
    std::string caption; // UTF-8
    MessageIcon icon = MessageIcon::None;
    const Dialog* owner = nullptr; // null: no owner window
};

class MessageReporter {
public:
    virtual ~MessageReporter() = default;
    // Shows a modal box with an OK button and returns when it is dismissed.
    // May be called from any thread; the box itself appears on the
    // user-interface thread.
    virtual void Show(const MessageBoxCall& call) = 0;
    // Shows a box that leaves every window working and returns at once;
    // `dismissed` runs, on any thread, once the operator has closed it. The
    // default shows a modal box and then runs `dismissed`.
    virtual void ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed);
};

// The reporter in use. Until one is installed, calls are recorded nowhere and
// written to standard error, so nothing is lost in tools without a display.
MessageReporter& Reporter();
// Installs a reporter (not owned; it must outlive its use). Null restores the default.
void SetReporter(MessageReporter* reporter);

// A box with an OK button owned by `owner` (may be null).
void ShowMessage(const Dialog* owner, const std::string& text, const std::string& caption,
                 MessageIcon icon = MessageIcon::None);
// The framework's own box: no owner, captioned with the application's title,
// which is the executable's name.
void ShowAppMessage(const std::string& text);
// The application's title (the executable's file name unless set).
std::string AppTitle();
void SetAppTitle(const std::string& title);

// Records every call; for tests. Thread-safe.
class RecordingReporter : public MessageReporter {
public:
    void Show(const MessageBoxCall& call) override;
    // Records the call; the box counts as dismissed at once unless boxes are
    // held open.
    void ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed) override;
    std::vector<MessageBoxCall> Calls() const;
    std::vector<std::string> Texts() const;
    void Clear();
    // Modeless boxes shown from now on stay open until DismissHeld().
    void HoldModelessBoxes(bool hold);
    std::size_t HeldCount() const;
    void DismissHeld();

private:
    mutable std::mutex m_mutex;
    std::vector<MessageBoxCall> m_calls;
    bool m_hold = false;
    std::vector<std::function<void()>> m_held;
};

// Installs a reporter for the life of the object and restores the previous one.
class ScopedReporter {
public:
    explicit ScopedReporter(MessageReporter& reporter);
    ~ScopedReporter();
    ScopedReporter(const ScopedReporter&) = delete;
    ScopedReporter& operator=(const ScopedReporter&) = delete;

private:
    MessageReporter* m_previous;
};

} // namespace plat
