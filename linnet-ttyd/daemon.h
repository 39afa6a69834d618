// SPDX-License-Identifier: MIT
// The daemon: one thread polls the ptys, a timer and signals; the library's
// receive threads hand port data straight to the ptys (or to a bounded
// buffer when a program does not read).
#pragma once

#include "cardmac.h"
#include "line.h"
#include "linkdir.h"
#include "options.h"
#include "ring.h"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ttyd {

struct Port {
    explicit Port(size_t buffer) : pending(buffer) {}

    int global = 0;
    uint64_t key = 0; // in the daemon's epoll set
    int index = 0;    // on its card
    size_t card = 0;
    ptyline::Pty pty;
    std::string link;    // port<global>
    std::string macLink; // port<index> in the card's folder, once its MAC is known

    // Card to program; the receive thread and the loop share these.
    std::mutex mu;
    ByteRing pending;
    bool waitingForRoom = false;
    uint64_t dropped = 0;
    std::atomic<uint64_t> toProgram{0};

    // Loop thread only.
    uint64_t toCard = 0;
    uint64_t failedWrites = 0;
    uint64_t failedBytes = 0;
    Line seen;    // the pty's settings when last looked at
    Line applied; // the last settings the card took
    bool applyPending = false;
    bool refusedLogged = false;
    int mode = -1; // the mode we set, -1 none
};

struct Card {
    int firstPort = 0;
    int portCount = 0;
    bool online = false;
    bool macKnown = false;
    Mac mac{};
    std::unique_ptr<linkdir::LinkDir> dir;
    std::chrono::steady_clock::time_point nextMacTry{};
};

class Daemon {
public:
    // `settings` are the file's and the command line's, as LoadSettings gave
    // them; the options are kept to read the file again on SIGHUP.
    Daemon(Options options, Settings settings);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Takes the folder and sets up signals and timers. On failure *why holds
    // a one-line reason and *status the exit status (2: the folder or a
    // setting cannot be used).
    bool Start(std::string* why, int* status);
    int Run();

private:
    bool Watch(int fd, uint64_t key, uint32_t events = EPOLLIN);
    void OnSignals();
    void WatchForRoom();
    void Tick();
    void Discover();
    void AddCard(int firstPort, int count);
    void CardOnline(Card& c);
    void PublishMacLinks(Card& c);
    void FindMacs();
    void CheckLine(Port& p);
    void ApplyLine(Port& p);
    void ApplyMode(Port& p);
    void ReadProgram(Port& p);
    void WriteProgram(Port& p);
    void Reload();
    void WriteStatus();
    std::string InDir(const char* name) const { return m_settings.dir + "/" + name; }
    void Cleanup();
    bool WantsRs485(const Port& p) const;
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Options m_options;
    Settings m_settings;
    int m_intervalMs;
    bool m_verbose;
    int m_gid = -1;

    linkdir::LinkDir m_dir;
    int m_dirFd = -1;
    int m_lockFd = -1;
    int m_signalFd = -1;
    int m_timerFd = -1;
    int m_wakeFd = -1;
    int m_epollFd = -1;
    MacWatch m_macWatch;
    bool m_macWatchOpen = false;
    int m_macCard = -1; // card whose MAC is being asked for
    Line m_macLine;
    std::chrono::steady_clock::time_point m_macDeadline{};

    std::vector<Card> m_cards;
    std::vector<Port*> m_ports; // in the order published
    std::string m_lastStatus;
    int m_ticks = 0;
    bool m_stop = false;
};

} // namespace ttyd
