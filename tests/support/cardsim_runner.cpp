// SPDX-License-Identifier: MIT
#include "cardsim_runner.h"

#include "link_child.h"
#include "wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

CardsimRunner::~CardsimRunner() {
    if (m_pid > 0) {
        // A runner still running when destroyed is stopped through StopChild, and m_pid is set to
        // -1 so it is not stopped twice.
        StopChild(m_pid, 3000);
        m_pid = -1;
    }
}

std::unique_ptr<CardsimRunner> CardsimRunner::Start(const std::string& program,
                                                    const VethLink& link,
                                                    const std::vector<std::string>& extra,
                                                    std::string* why, const std::string& log) {
    auto r = std::make_unique<CardsimRunner>();
    // On failure the half-made runner is dropped, and why holds the reason Launch gave.
    if (!r->Launch(program, link.NamespaceB(), link.InterfaceB(), extra, why, log)) {
        return nullptr;
    }
    return r;
}

bool CardsimRunner::StartOnLinkB(const std::string& program, const std::vector<std::string>& extra,
                                 std::string* why, int readyMs) {
    return Launch(program, LinkNamespaceB(), LinkInterfaceB(), extra, why, "", readyMs);
}

bool CardsimRunner::Launch(const std::string& program, const std::string& ns,
                           const std::string& iface, const std::vector<std::string>& extra,
                           std::string* why, const std::string& log, int readyMs) {
    // Each launch gets a fresh scratch folder for the pty folder, the ready file and, unless log
    // names another file, the log.
    m_scratch.emplace("cardsim-test");
    if (m_scratch->path.empty()) {
        if (why) {
            *why = "mkdtemp failed";
        }
        return false;
    }
    const std::string tmp = m_scratch->path.string();
    m_ptyDir = tmp + "/pty";
    m_ready = tmp + "/ready";
    std::vector<std::string> argv = {program,  "-i",           iface,  "--pty-dir",
                                     m_ptyDir, "--ready-file", m_ready};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_log = log.empty() ? tmp + "/log" : log;
    // exec keeps the pid cardsim's own, so signals reach it.
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >'" + m_log + "' 2>&1"});
    m_pid = SpawnInNamespace(ns, argv);
    if (m_pid <= 0) {
        if (why) {
            *why = "cannot start cardsim";
        }
        return false;
    }
    // A readyMs of zero or less returns as soon as the process is spawned, without waiting for the
    // ready file.
    return readyMs <= 0 || WaitReady(readyMs, why);
}

bool CardsimRunner::WaitReady(int timeoutMs, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st {};
    // Polls every 5 ms for the ready file. Each round first checks, without waiting, whether
    // cardsim has already ended, so an early exit fails at once with its status instead of running
    // out the clock.
    while (stat(m_ready.c_str(), &st) != 0) {
        if (const int status = WaitExit(0); status >= 0) {
            if (why) {
                *why = "cardsim ended at start with status " + std::to_string(status);
            }
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (why) {
                *why = "cardsim did not write its ready file";
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int CardsimRunner::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Blocks until cardsim exits. Later calls, with m_pid at -1, return the same stored
        // status.
        m_status = WaitChild(m_pid);
        m_pid = -1;
    }
    return m_status;
}

int CardsimRunner::WaitExit(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pid > 0) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // A death by signal is stored as 128 plus the signal number, as shells report it:
            // SIGTERM, 15, gives 143.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // -1 means cardsim was still running at the deadline, or there was no child to wait for.
    return -1;
}

namespace {

// Whether sig is pending for the process, from the masks in /proc; cardsim
// takes its signals through a signalfd, so they stay pending until read.
bool SignalPending(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Signal n is bit n-1 of the hex mask, so SIGTERM, 15, is 0x4000.
    const unsigned long long bit = 1ULL << (sig - 1);
    while (std::getline(status, line)) {
        // SigPnd holds signals pending for the thread and ShdPnd those for the whole process; the
        // hex mask starts after the 7-character label, and stoull skips the tab.
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
                return true;
            }
        }
    }
    // An unreadable status file, as when the process is gone, counts as nothing pending.
    return false;
}

} // namespace

bool CardsimRunner::Signal(int sig) const {
    if (m_pid <= 0 || kill(m_pid, sig) != 0) {
        return false;
    }
    // True once cardsim has taken the signal off its queue within 2000 ms; false if kill failed or
    // the signal stays pending.
    return static_cast<bool>(WaitUntil([&] { return !SignalPending(m_pid, sig); }, 2000));
}

std::string CardsimRunner::Log() const {
    std::ifstream file(m_log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string CardsimRunner::Uart(int card, int port) const {
    // For example, Uart(2, 5) gives the pty folder plus "/card2-uart5", the link name the port
    // list scans for.
    return m_ptyDir + "/card" + std::to_string(card) + "-uart" + std::to_string(port);
}

bool CardsimOnLink::Start(const std::string& tag, const std::string& program,
                          const std::vector<std::string>& args, std::string* why,
                          const std::string& log) {
    link = VethLink::Create(tag, why);
    if (!link) {
        return false;
    }
    // If cardsim fails to start, the link stays created and owned here.
    sim = CardsimRunner::Start(program, *link, args, why, log);
    return sim != nullptr;
}

int OpenRawLine(const std::string& path, int extraFlags) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | extraFlags);
    if (fd >= 0) {
        termios t{};
        // The caller gets the fd whether or not the raw settings took hold, or -1 when open fails.
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

std::string ReadFor(int fd, size_t want, int timeoutMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Waits in 20 ms poll slices. One read takes up to 4096 bytes, so the result can exceed want,
    // and on timeout it holds whatever came. Errors and end of file add nothing and the loop runs
    // on until the deadline.
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            }
        }
    }
    return out;
}

} // namespace testsupport
