// SPDX-License-Identifier: MIT
// The daemon: one thread polls the ptys, timers and signals; the library's
// receive threads hand port data straight to the ptys (or to a bounded
// buffer when a program does not read).
#pragma once

#include "line.h"
#include "linkdir.h"
#include "options.h"
#include "ring.h"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

namespace ttyd {

using Clock = std::chrono::steady_clock;

// A line setting the program made, and the place in its byte stream from
// which it holds.
struct Change {
    uint64_t at = 0;
    Line line;
};

struct Port {
    Port(size_t buffer, size_t ahead) : pending(buffer), outgoing(ahead) {}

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

    // Program to card; loop thread only. Bytes are read from the pty at the
    // pace of the card's line, so the program is held back as by a UART.
    ByteRing outgoing;
    uint64_t fromProgram = 0; // bytes read from the pty
    uint64_t handedOn = 0;    // of those, sent or failed
    uint64_t toCard = 0;
    uint64_t cardLost = 0;     // bytes the card reported its line could not take
    uint64_t cardLostSeen = 0; // the card's own total, as last reported
    uint64_t failedWrites = 0;
    uint64_t failedBytes = 0;
    uint64_t toCardLooked = 0;      // toCard when the send status was last looked at
    int looksLeft = 0;              // further looks for a late report
    Clock::time_point lineFreeAt{}; // when the card's line has sent all it got
    Clock::time_point wakeAt{};     // a pace timer entry, if set
    std::deque<Change> changes;     // settings not yet given to the card
    Line queued;                    // the newest setting seen on the pty
    Line wanted;                    // the setting the card should have now
    Line applied;                   // the last settings the card took
    bool applyPending = false;
    bool refusedLogged = false;
    uint32_t events = 0; // what the loop watches on the master
    int mode = -1;       // the mode we set, -1 none
};

struct Card {
    int firstPort = 0;
    int portCount = 0;
    bool online = false;
    bool macKnown = false;
    Mac mac{};
    std::unique_ptr<linkdir::LinkDir> dir;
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
    bool TakeFolder(std::string* why);
    bool BlockSignals(std::string* why);
    bool OpenLoop(std::string* why);
    bool StartTimers(std::string* why);
    bool Watch(int fd, uint64_t key, uint32_t events = EPOLLIN);
    void OnSignals();
    void WatchForRoom();
    void Tick();
    void Discover();
    void AddCard(int firstPort, int count);
    bool AddPort(size_t cardIndex, int global, int index);
    void CardOnline(Card& c);
    void PublishMacLinks(Card& c);
    void LearnMac(Card& c);
    Line ReadLine(const Port& p) const;
    void NoteLine(Port& p);
    void ApplyLine(Port& p);
    void ApplyMode(Port& p);
    void ReadProgram(Port& p);
    void OnPacketStatus(Port& p, uint8_t status);
    void Pump(Port& p);
    void TakeSendStatus(Port& p);
    void Schedule(Port& p, Clock::time_point when);
    void OnPaceTimer();
    void ArmPaceTimer();
    void UpdateEvents(Port& p);
    void WriteProgram(Port& p);
    void Reload();
    void WriteStatus();
    void Notify(bool ready);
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
    int m_paceFd = -1;
    int m_wakeFd = -1;
    int m_epollFd = -1;

    // Ports waiting for their line, earliest first; an entry whose time is
    // no longer its port's wakeAt is stale.
    using Wake = std::pair<Clock::time_point, Port*>;
    std::priority_queue<Wake, std::vector<Wake>, std::greater<>> m_wakes;
    Clock::time_point m_paceArmed = Clock::time_point::max();

    std::vector<Card> m_cards;
    std::vector<Port*> m_ports; // in the order published
    std::string m_lastStatus;
    uint64_t m_statusSum = 0;   // of what the status shows, when last written
    uint64_t m_statusEpoch = 0; // moved by changes the sum cannot see
    int m_seenCards = -1;
    int m_seenPorts = -1;
    std::string m_notified; // the last state told to systemd
    int m_ticks = 0;
    bool m_stop = false;
};

} // namespace ttyd
