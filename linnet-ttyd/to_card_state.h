// SPDX-License-Identifier: MIT
// What the program-to-card direction keeps for each port.
#pragma once

#include "drop_oldest_queue.h"
#include "line.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace ttyd {

using Clock = std::chrono::steady_clock;

// A line setting the program made, and the place in its byte stream from
// which it holds.
struct Change {
    uint64_t at = 0;
    Line line;
};

// Loop thread only. Bytes are read from the pty at
// the pace of the card's line, so the program is held back as by a UART.
struct ToCardState {
    explicit ToCardState(size_t ahead) : outgoing(ahead) {}

    DropOldestQueue outgoing;  // read, not yet handed on; reads are bounded, so nothing drops
    uint64_t fromProgram = 0;  // bytes read from the pty
    uint64_t handedOn = 0;     // of those, sent or failed
    uint64_t sent = 0;         // handed to the card
    uint64_t cardLost = 0;     // bytes the card reported its line could not take
    uint64_t cardLostSeen = 0; // the card's own total, as last reported
    uint64_t failedWrites = 0;
    uint64_t failedBytes = 0;
    uint64_t sentLooked = 0;        // sent when the send status was last looked at
    int looksLeft = 0;              // further looks for a late report
    Clock::time_point lineFreeAt{}; // when the card's line has sent all it got
    Clock::time_point wakeAt{};     // a pace timer entry, if set
    std::deque<Change> changes;     // settings not yet given to the card
    Line queued;                    // the newest setting seen on the pty
    Line wanted;                    // the setting the card should have now
    Line applied;                   // the last settings the card took
    bool applyPending = false;
    bool refusedLogged = false;
    int mode = -1; // the mode we set, -1 none
};

} // namespace ttyd
