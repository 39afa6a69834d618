// SPDX-License-Identifier: MIT
// The daemon: one thread polls the ptys, timers and signals, finds the
// cards and publishes their ports; the program-to-card direction runs in
// that thread, the card-to-program one in the library's receive threads.
#pragma once

#include "linkdir.h"
#include "log.h"
#include "options.h"
#include "port.h"
#include "to_card.h"
#include "to_program.h"

#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ttyd {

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
    bool Dispatch(const epoll_event& event);
    void OnSignals();
    void WatchForRoom();
    void Tick();
    void Discover();
    void WatchAdapters(bool start);
    void AddCard(int firstPort, int count);
    bool AddPort(size_t cardIndex, int global, int index);
    void PublishWaiting();
    void CardOnline(Card& c);
    void CardAway(Card& c);
    void CardBack(Card& c);
    void DropPastHold();
    std::string CardName(const Card& c) const;
    void PublishMacLinks(Card& c);
    void LearnMac(Card& c);
    void UpdateEvents(Port& p);
    void WriteProgram(Port& p);
    void Reload();
    void WriteStatus();
    void Notify(bool ready);
    std::string InDir(const char* name) const { return m_settings.dir + "/" + name; }
    void Withdraw();
    void Finish();
    void Cleanup();

    Options m_options;
    Settings m_settings;
    int m_intervalMs;
    Logger m_log;
    int m_gid = -1;

    ptylink::LinkDir m_dir;
    int m_dirFd = -1;
    int m_lockFd = -1;
    int m_signalFd = -1;
    int m_timerFd = -1;
    int m_wakeFd = -1;
    int m_epollFd = -1;

    std::vector<Card> m_cards;
    std::vector<Port*> m_ports; // in the order published
    ToCard m_toCard;
    ToProgram& m_toProgram;
    std::string m_lastStatus;
    uint64_t m_statusSum = 0;   // of what the status shows, when last written
    uint64_t m_statusEpoch = 0; // moved by changes the sum cannot see
    int m_seenCards = -1;
    int m_seenPorts = -1;
    std::string m_notified; // the last state told to systemd
    Clock::time_point m_readyAt{};
    bool m_readySent = false;
    // Ports that found no pty free, and since when none was.
    struct WaitingPort {
        size_t card = 0;
        int global = 0;
        int index = 0;
    };
    std::vector<WaitingPort> m_waiting;
    // The adapters as last seen, by the library's index.
    struct Adapter {
        std::string name;
        Mac mac{};
        bool open = false;
        uint32_t openCount = 0;
    };
    std::vector<Adapter> m_adapters;
    std::string m_watching; // the adapters at start, for the ready line
    Clock::time_point m_ptyShortSince{};
    int m_ticks = 0;
    bool m_stop = false;
    bool m_stopAgain = false; // a second stop signal: the stop's wait ends
    unsigned m_stopSignal = 0;
};

} // namespace ttyd
