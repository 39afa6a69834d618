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
#include "uart.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace cardsim {

// Bytes a UART holds for its line before more are refused or lost.
constexpr size_t kLineQueueLimit = 64 * 1024;

struct Uart {
    explicit Uart(size_t bufferSize) : rx(bufferSize) {}
    Pty pty;
    std::string linkName; // DIR/card<k>-uart<p>
    RxBuffer rx;          // for the stand-in's protocol
    link::PortSettings settings;
    uint32_t mode = 0;
    uint32_t sendStatus = 0;
    std::deque<uint8_t> tx; // bytes still to be written to the line
    uint64_t txDropped = 0;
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
    void Cleanup();
    bool PutOnLine(Card& card, int port, const LineSettings& s);

    // The event loop, signals and the UARTs' lines (sim_loop.cpp).
    void OnSignal();
    void PowerCycle();
    void ReadSocket(int fd);
    void ReadUart(Card& card, int port);
    void FlushUart(Card& card, int port);
    void QueueToLine(Card& card, int port, const uint8_t* p, size_t n);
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

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Options m_opt;
    std::vector<Card> m_cards;
    int m_ifIndex = 0;
    int m_linkSock = -1;
    int m_qorSock = -1;
    int m_signalFd = -1;
    int m_timerFd = -1;
    linkdir::LinkDir m_links;
    bool m_silent = false;
    bool m_stop = false;
    int m_exitStatus = 0;
    bool m_readyWritten = false;
    uint64_t m_replies = 0;
};

} // namespace cardsim
