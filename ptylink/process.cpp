// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace ptylink {

// Helpers for a program built around an event loop: an error text from errno, a signalfd for
// blocked signals, timerfds for periodic and one-shot deadlines, replacing a file in one step, and
// log lines written whole. The functions share no state of their own, only errno and the process's
// signal mask.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

int OpenSignalFd(std::initializer_list<int> signals, std::string* why) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
    }
    // The signals are blocked before the signalfd exists, so one that arrives in between stays
    // pending and is read from the descriptor instead of taking its default action.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *why = Errno("sigprocmask");
        return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        *why = Errno("signalfd");
    }
    return fd;
}

int OpenTimer() {
    return timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

bool StartPeriodicTimer(int fd, std::chrono::milliseconds period, std::string* why) {
    itimerspec t{};
    // 1500 ms, for example, gives tv_sec 1 and tv_nsec 500000000.
    t.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
    t.it_interval.tv_nsec = static_cast<long>(period.count() % 1000) * 1000000L;
    // The first expiry equals the interval, so it is one period from now; a zero period leaves
    // both fields zero, which disarms the timer.
    t.it_value = t.it_interval;
    if (timerfd_settime(fd, 0, &t, nullptr) != 0) {
        *why = Errno("timerfd_settime");
        return false;
    }
    return true;
}

void ArmTimerAt(int fd, std::optional<std::chrono::steady_clock::time_point> when) {
    itimerspec t{};
    if (when) {
        // The time point's count since steady_clock's epoch is used as an absolute CLOCK_MONOTONIC
        // time; a point at or before that epoch becomes 1 ns, already past, so the timer fires at
        // once.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
        if (ns > 0) {
            t.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            t.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) {
            t.it_value.tv_nsec = 1; // zero would disarm it
        }
    }
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &t, nullptr);
}

bool ReplaceFile(int dirFd, const std::string& name, const std::string& text, unsigned mode) {
    // A hidden name beside the file, so a listing of the folder never shows it.
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // "conf/card" becomes "conf/.card.tmp".
    const std::string tmp = name.substr(0, base) + "." + name.substr(base) + ".tmp";
    // A stale private file from an earlier failure is removed first, since O_EXCL would refuse it.
    unlinkat(dirFd, tmp.c_str(), 0);
    const int fd =
        openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // fchmod because openat's mode is cut down by the umask; a short write counts as failure.
    bool ok = fd >= 0 && fchmod(fd, mode) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    ok = ok && renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) == 0;
    if (!ok) {
        // unlinkat may change errno, and the caller reads errno after false.
        const int error = errno;
        unlinkat(dirFd, tmp.c_str(), 0);
        errno = error;
    }
    return ok;
}

void LogLine(std::FILE* to, const std::string& prefix, const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    // The length is measured on a copy, because a va_list used by one vsnprintf cannot be used
    // again.
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::vector<char> text(prefix.begin(), prefix.end());
    const size_t at = text.size();
    // The extra byte takes vsnprintf's terminator, which then becomes the newline: prefix "card: "
    // and a 5-character text give 12 bytes. A format error (n < 0) leaves just the prefix and
    // newline.
    text.resize(at + static_cast<size_t>(std::max(n, 0)) + 1);
    std::vsnprintf(text.data() + at, text.size() - at, format, args);
    text.back() = '\n';
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

} // namespace ptylink
