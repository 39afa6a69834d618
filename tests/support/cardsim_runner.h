// SPDX-License-Identifier: MIT
// Starts cardsim in a network namespace for a test or benchmark, with its
// UARTs published under a private folder, and stops it (links and ready file
// gone) when destroyed.
#pragma once

#include "temp_dir.h"
#include "veth_link.h"

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class CardsimRunner {
public:
    CardsimRunner() = default;
    ~CardsimRunner();
    CardsimRunner(const CardsimRunner&) = delete;
    CardsimRunner& operator=(const CardsimRunner&) = delete;

    // cardsim on end B of the link; null with *why when it does not come up
    // within 5 s. cardsim's output goes to the log path, or to a file of its
    // own that Log() reads.
    static std::unique_ptr<CardsimRunner> Start(const std::string& program, const VethLink& link,
                                                const std::vector<std::string>& extra,
                                                std::string* why, const std::string& log = "");
    // cardsim on end B of the link this run was started inside namespace A
    // of (link_child.h); readyMs as for Launch.
    bool StartOnLinkB(const std::string& program, const std::vector<std::string>& extra,
                      std::string* why, int readyMs = 5000);

    // cardsim on interface iface of namespace ns. With readyMs > 0 it waits
    // that long for the ready file (false with *why otherwise); with 0 it
    // returns once started, for WaitReady later.
    bool Launch(const std::string& program, const std::string& ns, const std::string& iface,
                const std::vector<std::string>& extra, std::string* why,
                const std::string& log = "", int readyMs = 5000);
    bool WaitReady(int timeoutMs, std::string* why = nullptr);

    // SIGTERM and reap; returns the exit status.
    int Stop();
    // Waits for cardsim to end by itself; returns its exit status, or -1.
    int WaitExit(int timeoutMs);
    // Sends a signal and waits until cardsim has taken it (it is no longer
    // pending); cardsim acts on it before it handles any frame sent after.
    [[nodiscard]] bool Signal(int sig) const;

    // cardsim's output so far; with --verbose it names every record it took.
    std::string Log() const;
    std::string Uart(int card, int port) const;
    const std::string& PtyDir() const { return m_ptyDir; }
    const std::string& ReadyFile() const { return m_ready; }
    pid_t Pid() const { return m_pid; }

private:
    // Removed with its links and ready file once cardsim is stopped.
    std::optional<TempDir> m_scratch;
    std::string m_ptyDir, m_ready, m_log;
    pid_t m_pid = -1;
    int m_status = -1;
};

// A fresh veth link with cardsim on end B: where the tests and benchmarks
// over a link start. cardsim stops before the link goes.
struct CardsimOnLink {
    // False with *why when the link or cardsim does not come up.
    bool Start(const std::string& tag, const std::string& program,
               const std::vector<std::string>& args, std::string* why, const std::string& log = "");

    std::unique_ptr<VethLink> link;
    std::unique_ptr<CardsimRunner> sim;
};

// Opens a serial line (a published UART) raw, non-blocking unless
// extraFlags says otherwise; -1 on failure.
int OpenRawLine(const std::string& path, int extraFlags = O_NONBLOCK);
// Reads from fd until want bytes came or timeoutMs passed.
std::string ReadFor(int fd, size_t want, int timeoutMs = 1000);

} // namespace testsupport
