// SPDX-License-Identifier: MIT
// Program to card: what a program writes to a port's pty goes to the card
// at the pace of the card's line, with the line settings the program made
// given to the card in order with its bytes.
#pragma once

#include "line.h"
#include "log.h"
#include "options.h"
#include "to_card_state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace ttyd {

struct Card;
struct Port;

constexpr int kRs485Mode = 1;
constexpr int kRs232Mode = 0;

class ToCard {
public:
    // `settings` and `cards` are the daemon's, read as they are at each
    // call; `updateEvents` sets what the loop watches on a port's pty.
    ToCard(const Settings& settings, const std::vector<Card>& cards, const Logger& log,
           std::function<void(Port&)> updateEvents);
    ~ToCard();
    ToCard(const ToCard&) = delete;
    ToCard& operator=(const ToCard&) = delete;

    // The pace timer, for the loop to watch.
    bool Open(std::string* why);
    int PaceFd() const { return m_paceFd; }
    void OnPaceTimer();

    // Whether the loop should take more of the program's bytes now: not
    // while the program's output is stopped, nor further ahead of the line
    // than the card holds.
    bool WantsInput(const Port& p) const;
    // The pty has bytes or a setting change.
    void ReadProgram(Port& p);
    // The periodic look: the card's report of losses after the last sends,
    // a setting the card did not take, bytes for a card that came back.
    void Look(Port& p);
    // The port's card was found away. Bytes sent since its last report may
    // not have reached it: they move from sent to unconfirmed, and their
    // count is returned. The port's writer is held from now on.
    uint64_t CardAway(Port& p);
    // The card has been away longer than the hold bound: the port's bytes
    // are taken and dropped at the line's pace.
    void StartDropping(Port& p);
    // The port's card is back (or new): it may have restarted, so it gets
    // the last settings it took and its mode again, and the line is free
    // from now on.
    void CardBack(Port& p);
    // Gives the card the mode the configuration asks for the port.
    void ApplyMode(Port& p);
    // The configuration was read again: a port's fixed parity may differ
    // from what the card has; it follows the bytes already taken.
    void Reconfigured(Port& p);

    // The daemon stops: the program may write no more (its end of the pty
    // is stopped, as by XOFF, so a write that waits gets the count taken so
    // far when the port closes), and all the pty holds is taken in, to go to
    // the card at the line's pace.
    void Stop(Port& p);
    // Whether all taken from the program has left the card's line.
    bool Done(const Port& p, Clock::time_point now) const;
    // Bytes taken from the program and not handed to the card.
    size_t Left(const Port& p) const;

    // Every card the daemon takes for online was so at `t`: the last report
    // of a card found away later came no earlier than the library's
    // offline threshold before that.
    void AllOnlineAt(Clock::time_point t);

    // Grows with every change of what the status shows of a port's settings.
    uint64_t Changes() const { return m_changes; }

private:
    Line ReadLine(const Port& p) const;
    void NoteLine(Port& p);
    void ApplyLine(Port& p);
    bool WantsRs485(const Port& p) const;
    void OnPacketStatus(Port& p, uint8_t status);
    void LookForChange(Port& p);
    void SettleSoon(Port& p);
    void Settle(Port& p);
    void DiscardTaken(Port& p);
    void Pump(Port& p);
    void TakeSendStatus(Port& p);
    void Schedule(Port& p, Clock::time_point when);
    void ArmPaceTimer();
    bool Online(const Port& p) const;
    bool Dropping(const Port& p) const;
    std::string Name(const Port& p) const; // "card 02:..:00 port1"

    const Settings& m_settings;
    const std::vector<Card>& m_cards;
    const Logger& m_log;
    std::function<void(Port&)> m_updateEvents;
    int m_paceFd = -1;
    Clock::time_point m_lastReportFloor{};
    uint64_t m_changes = 0;
    // Ports waiting for their line, earliest first; an entry whose time is
    // no longer its port's wakeAt is stale.
    using Wake = std::pair<Clock::time_point, Port*>;
    std::priority_queue<Wake, std::vector<Wake>, std::greater<>> m_wakes;
    Clock::time_point m_paceArmed = Clock::time_point::max();
};

} // namespace ttyd
