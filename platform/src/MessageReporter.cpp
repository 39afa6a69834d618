// SPDX-License-Identifier: MIT
#include "platform/MessageReporter.h"

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace plat {
namespace {

// Without a display or an installed reporter a message must still reach someone.
class StderrReporter : public MessageReporter {
public:
    // Icon and owner are ignored; the message goes out as "[caption] text".
    void Show(const MessageBoxCall& call) override {
        std::fprintf(stderr, "[%s] %s\n", call.caption.c_str(), call.text.c_str());
    }
};

StderrReporter g_stderrReporter;
// Null means no reporter is installed, and Reporter() falls back to the stderr one.
std::atomic<MessageReporter*> g_reporter{nullptr};

// Guards g_title, which AppTitle fills lazily and SetAppTitle may replace from any thread.
std::mutex g_titleMutex;
std::string g_title;

// Falls back to a fixed name when the link to the running executable cannot be read.
std::string ExecutableName() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("caddis") : exe.filename().string();
}

} // namespace

// This is the default for reporters that only show modal boxes: dismissed runs right after Show
// returns.
void MessageReporter::ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed) {
    Show(call);
    if (dismissed) {
        dismissed();
    }
}

MessageReporter& Reporter() {
    // Acquire pairs with the release stores in SetReporter and ScopedReporter.
    MessageReporter* reporter = g_reporter.load(std::memory_order_acquire);
    return reporter ? *reporter : g_stderrReporter;
}

void SetReporter(MessageReporter* reporter) {
    g_reporter.store(reporter, std::memory_order_release);
}

void ShowMessage(const Dialog* owner, const std::string& text, const std::string& caption,
                 MessageIcon icon) {
    Reporter().Show(MessageBoxCall{text, caption, icon, owner});
}

void ShowAppMessage(const std::string& text) {
    Reporter().Show(MessageBoxCall{text, AppTitle(), MessageIcon::None, nullptr});
}

std::string AppTitle() {
    std::lock_guard lock(g_titleMutex);
    // An empty title, whether set that way or never set, is replaced by the executable's name on
    // the next call.
    if (g_title.empty()) {
        g_title = ExecutableName();
    }
    return g_title;
}

void SetAppTitle(const std::string& title) {
    std::lock_guard lock(g_titleMutex);
    g_title = title;
}

void RecordingReporter::Show(const MessageBoxCall& call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(call);
}

// While holding is on, the callback is kept for DismissHeld instead of being run. Otherwise it
// runs after the lock is released, so it may call back into this reporter.
void RecordingReporter::ShowModeless(const MessageBoxCall& call, std::function<void()> dismissed) {
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
        if (m_hold) {
            m_held.push_back(std::move(dismissed));
            return;
        }
    }
    if (dismissed) {
        dismissed();
    }
}

void RecordingReporter::HoldModelessBoxes(bool hold) {
    std::lock_guard lock(m_mutex);
    m_hold = hold;
}

std::size_t RecordingReporter::HeldCount() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

// Callbacks are swapped out under the lock and run without it; callbacks held while they run wait
// for the next call.
void RecordingReporter::DismissHeld() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(m_mutex);
        held.swap(m_held);
    }
    for (auto& dismissed : held) {
        if (dismissed) {
            dismissed();
        }
    }
}

std::vector<MessageBoxCall> RecordingReporter::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::string> RecordingReporter::Texts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> texts;
    texts.reserve(m_calls.size());
    for (const auto& call : m_calls) {
        texts.push_back(call.text);
    }
    return texts;
}

// Only the recorded calls go; held callbacks and the hold flag stay.
void RecordingReporter::Clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

// Installs reporter and keeps the one it replaced, which the destructor restores; nested scopes
// must end in reverse order.
ScopedReporter::ScopedReporter(MessageReporter& reporter)
    : m_previous(g_reporter.exchange(&reporter, std::memory_order_acq_rel)) {}

ScopedReporter::~ScopedReporter() {
    g_reporter.store(m_previous, std::memory_order_release);
}

} // namespace plat
