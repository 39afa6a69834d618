// SPDX-License-Identifier: MIT
// The virtual cards and their event loop: one thread, one poll over the
// packet sockets, the UARTs' pseudo-terminals, a status timer and signals.
#pragma once

#include "bytes.h"
#include "linkdir.h"
#include "linkframe.h"
#include "options.h"
#include "params.h"
#include "qorproto.h"
#include "txline.h"
#include "uart.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cardsim {

struct Uart {
    Uart(size_t rxSize, size_t txSize, bool timed) : rx(rxSize), tx(txSize, timed) {}
    Pty pty;
    std::string linkName; // DIR/card<k>-uart<p>
    RxBuffer rx;          // for the stand-in's protocol
    TxLine tx;
    // The pseudo-terminal refused bytes: the line waits until it takes more.
    bool held = false;
    link::PortSettings settings;
    uint32_t mode = 0;
    uint32_t sendStatus = 0;
};

struct Card {
    int index = 0;
    Mac mac{};
    int portCount = 0;
    std::vector<std::unique_ptr<Uart>> uarts;
    // Card link side.
    uint16_t sequence = 0;
    // The last host that acknowledged or commanded this card; broadcast until then.
    Mac host{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Stand-in side.
    ParamTable params;
    ReplyCache replies;
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens sockets and pseudo-terminals, publishes the links and the ready
    // file. Returns false with *why on failure.
    bool Start(std::string* why);
    // Runs until SIGINT or SIGTERM; returns the exit status.
    int Run();

private:
    // Start-up and publication (sim.cpp).
    bool CatchSignals(std::string* why);
    bool OpenSockets(std::string* why);
    bool SetUpCard(int k, std::string* why);
    bool StartStatusTimer(std::string* why);
    bool WriteReadyFile(std::string* why);
    void LogLayout();
    // Adds what the kernel dropped on the packet sockets since the last call.
    void CountSocketDrops();
    // Every loss in one place: at exit, and in full with --verbose.
    void ReportLosses();
    void Cleanup();
    bool PutOnLine(Card& card, int port, const Line& s);

    // The event loop, signals and the UARTs' lines (sim_loop.cpp).
    void OnSignal();
    void PowerCycle();
    void ReadSocket(int fd);
    void ReadUart(Card& card, int port);
    // Takes bytes into the UART's transmit buffer; returns how many fit.
    size_t QueueToLine(Card& card, int port, const uint8_t* p, size_t n);
    // Writes what the line has sent by now to the pseudo-terminal.
    void ServeLine(Card& card, int port, TxLine::Clock::time_point now);
    void ServeLines();
    void ArmLineTimer();
    bool Transmit(int fd, const std::vector<uint8_t>& frame);

    // The card link protocol (sim_link.cpp).
    void SendAllStatus();
    void SendPortData(Card& card, int port, const uint8_t* p, size_t n);
    void OnLinkFrame(const uint8_t* frame, size_t length);
    void HandleLinkRecord(Card& card, const link::Frame& f, const link::Record& r);
    void OnPortConfig(Card& card, const link::Record& r);
    void OnPortWord(Card& card, const link::Record& r);
    void OnPortSend(Card& card, const link::Record& r);
    bool PortMissing(const Card& card, uint16_t code, uint32_t port);

    // The stand-in's protocol (sim_qor.cpp).
    struct QorAnswer {
        uint8_t status = 0;
        std::vector<uint8_t> payload;
    };
    void OnQorFrame(const uint8_t* frame, size_t length);
    QorAnswer Answer(Card& card, const qorproto::Frame& f);
    QorAnswer OnIdentify(Card& card, const qorproto::Frame& f);
    QorAnswer OnParams(Card& card, const qorproto::Frame& f);
    QorAnswer OnUartSend(Card& card, const qorproto::Frame& f);
    QorAnswer OnUartFetch(Card& card, const qorproto::Frame& f);
    void SendReply(const std::vector<uint8_t>& reply);

    // When the frame being handled reached the card: it takes effect on a
    // line from then, however late a loaded machine lets cardsim read it,
    // as on a card that handles each frame as it comes. Now outside a frame.
    TxLine::Clock::time_point FrameTime() const;

    // A log line stamped with the frame's arrival while one is handled,
    // else with the time it is written; LogAt with the time given.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogAt(TxLine::Clock::time_point t, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void LogLine(TxLine::Clock::time_point t, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    Options m_opt;
    std::vector<Card> m_cards;
    int m_ifIndex = 0;
    int m_linkSock = -1;
    int m_qorSock = -1;
    int m_signalFd = -1;
    int m_timerFd = -1;
    int m_lineTimerFd = -1; // the next chunk due on a timed line
    ptylink::LinkDir m_links;
    bool m_silent = false;
    bool m_stop = false;
    int m_exitStatus = 0;
    bool m_readyWritten = false;
    uint64_t m_replies = 0;
    uint64_t m_linkDrops = 0; // frames the kernel dropped on each packet socket
    uint64_t m_qorDrops = 0;
    std::optional<TxLine::Clock::time_point> m_frameArrival;
};

} // namespace cardsim
