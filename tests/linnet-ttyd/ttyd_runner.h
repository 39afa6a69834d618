// SPDX-License-Identifier: MIT
// Starts linnet-ttyd for a test, in namespace A of a veth link or in the
// test's own namespace, with its log in a file; waits for its status file.
#pragma once

#include "argv.h"
#include "cpu_time.h"
#include "veth_link.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ttydtest {

using testsupport::WaitUntil;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A daemon's end: status 0 and no sanitizer report in its log.
inline ::testing::AssertionResult EndedCleanly(int status, const std::string& log) {
    if (log.find("WARNING: ThreadSanitizer") != std::string::npos ||
        log.find("ERROR: AddressSanitizer") != std::string::npos ||
        log.find("runtime error:") != std::string::npos) {
        return ::testing::AssertionFailure() << "sanitizer report:\n" << log;
    }
    if (status != 0) {
        return ::testing::AssertionFailure() << "status " << status << "\n" << log;
    }
    return ::testing::AssertionSuccess();
}

class Daemon {
public:
    // With a link the daemon runs in its namespace A (it sees only that
    // link's cards); without, in the caller's namespace.
    // `before` runs in the daemon's shell first (commands joined by "&&"
    // and ending in one), the shell itself under `wrap` (unshare -m, say).
    static std::unique_ptr<Daemon> Start(const testsupport::VethLink* link, const std::string& dir,
                                         const std::vector<std::string>& extra, std::string* why,
                                         const std::string& before = "",
                                         const std::vector<std::string>& wrap = {},
                                         bool verbose = true) {
        std::unique_ptr<Daemon> d(new Daemon);
        d->m_dir = dir;
        d->m_log = dir + ".log";
        std::vector<std::string> argv = wrap;
        for (const std::string& a : {std::string("sh"), std::string("-c"),
                                     before + "exec \"$0\" \"$@\" 2>'" + d->m_log + "'",
                                     std::string(LINNET_TTYD_PATH), std::string("--dir"), dir}) {
            argv.push_back(a);
        }
        if (verbose) {
            argv.push_back("-v");
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (link != nullptr) {
            d->m_pid = link->SpawnInA(argv);
        } else {
            d->m_pid = fork();
            if (d->m_pid == 0) {
                std::vector<char*> args = testsupport::ArgvOf(argv);
                execvp(args[0], args.data());
                _exit(127);
            }
        }
        if (!WaitUntil(
                [&] {
                    struct stat st {};
                    return stat((dir + "/status").c_str(), &st) == 0 || d->Exited(0);
                },
                15000) ||
            d->m_pid < 0) {
            *why = "linnet-ttyd did not come up: " + d->Log();
            return nullptr;
        }
        return d;
    }

    ~Daemon() { Stop(); }

    // SIGTERM; returns the exit status and how long the daemon took to end,
    // in all and in processor time of its own (what a loaded machine does
    // not stretch).
    int Stop(std::chrono::milliseconds* took = nullptr, double* cpuSeconds = nullptr) {
        if (m_pid > 0) {
            const double cpuBefore = testsupport::ProcessCpuSeconds(m_pid);
            const auto start = std::chrono::steady_clock::now();
            kill(m_pid, SIGTERM);
            int status = 0;
            rusage usage{};
            const pid_t ended = wait4(m_pid, &status, 0, &usage);
            m_status = ended != m_pid      ? -1
                       : WIFEXITED(status) ? WEXITSTATUS(status)
                                           : 128 + WTERMSIG(status);
            m_pid = -1;
            if (took != nullptr) {
                *took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
            if (cpuSeconds != nullptr) {
                *cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime) - cpuBefore;
            }
        }
        return m_status;
    }

    bool Exited(int timeoutMs) {
        return static_cast<bool>(WaitUntil(
            [&] {
                int status = 0;
                if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return m_pid < 0;
            },
            timeoutMs));
    }

    std::string Log() const { return ReadFile(m_log); }
    std::string Status() const { return ReadFile(m_dir + "/status"); }
    // The status line of port<global>.
    std::string StatusOf(int global) const {
        std::istringstream in(Status());
        const std::string head = "port" + std::to_string(global) + " ";
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(head, 0) == 0) {
                return line;
            }
        }
        return "";
    }
    pid_t Pid() const { return m_pid; }
    const std::string& Dir() const { return m_dir; }

private:
    Daemon() = default;
    static double Seconds(const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
    std::string m_dir, m_log;
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace ttydtest
