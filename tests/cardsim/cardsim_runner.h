// Starts cardsim in namespace B of a veth link for a test, waits for its
// ready file, and stops it (links and ready file gone) when destroyed.
#pragma once

#include "veth_link.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CardsimRunner {
public:
    // Returns null with *why when cardsim does not come up within 5 s.
    // With a log path, cardsim's output (--verbose) goes to that file.
    static std::unique_ptr<CardsimRunner> Start(const VethLink& link,
                                                const std::vector<std::string>& extra,
                                                std::string* why, const std::string& log = "") {
        std::unique_ptr<CardsimRunner> r(new CardsimRunner);
        char tmpl[] = "/tmp/cardsim-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            *why = "mkdtemp failed";
            return nullptr;
        }
        r->m_tmp = tmpl;
        r->m_ptyDir = r->m_tmp + "/pty";
        r->m_ready = r->m_tmp + "/ready";
        std::vector<std::string> argv = {CARDSIM_PATH, "-i",        link.InterfaceB(),
                                         "--pty-dir",  r->m_ptyDir, "--ready-file",
                                         r->m_ready};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!log.empty()) {
            // exec keeps the pid cardsim's own, so signals reach it.
            argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >'" + log + "' 2>&1"});
        }
        r->m_pid = link.SpawnInB(argv);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        struct stat st {};
        while (stat(r->m_ready.c_str(), &st) != 0) {
            if (const int status = r->WaitExit(0); status >= 0) {
                *why = "cardsim ended at start with status " + std::to_string(status);
                return nullptr;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                *why = "cardsim did not write its ready file";
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return r;
    }

    ~CardsimRunner() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_tmp, ec);
    }

    // SIGTERM and reap; returns the exit status.
    int Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            m_status = WaitChild(m_pid);
            m_pid = -1;
        }
        return m_status;
    }

    // Waits for cardsim to end by itself; returns its exit status, or -1.
    int WaitExit(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Sends a signal and gives cardsim a moment to act on it.
    void Signal(int sig) const {
        kill(m_pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    std::string Uart(int card, int port) const {
        return m_ptyDir + "/card" + std::to_string(card) + "-uart" + std::to_string(port);
    }
    const std::string& PtyDir() const { return m_ptyDir; }
    const std::string& ReadyFile() const { return m_ready; }
    pid_t Pid() const { return m_pid; }

private:
    CardsimRunner() = default;
    std::string m_tmp, m_ptyDir, m_ready;
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace testsupport
