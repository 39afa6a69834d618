// SPDX-License-Identifier: MIT
// What the program-to-card direction keeps for each port.
#pragma once

#include "drop_oldest_queue.h"
#include "line.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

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

    DropOldestQueue outgoing; // read, not yet handed on; reads are bounded, so nothing drops
    uint64_t fromProgram = 0; // bytes read from the pty
    uint64_t handedOn = 0;    // of those, sent or failed
    uint64_t sent = 0;        // handed to the card
    // Sent after the card's last report, when it then turned out to be
    // away: the link does not confirm port data, so these may be lost.
    uint64_t unconfirmed = 0;
    uint64_t cardLost = 0;     // bytes the card reported its line could not take
    uint64_t cardLostSeen = 0; // the card's own total, as last reported
    uint64_t failedWrites = 0; // frames refused, each counted once however often it went again
    uint64_t failedBytes = 0;  // dropped while the card was away past the hold bound
    bool resending = false;    // the last frame was refused and waits to go again
    uint64_t lostLogged = 0;   // cardLost when a loss was last said in the log
    uint64_t lostAtLook = 0;   // cardLost at the last periodic look
    Clock::time_point refusedLoggedAt{};
    uint64_t sentLooked = 0;        // sent when the send status was last looked at
    int looksLeft = 0;              // further looks for a late report
    Clock::time_point lineFreeAt{}; // when the card's line has sent all it got
    Clock::time_point wakeAt{};     // a pace timer entry, if set
    // The latest sends and when they went, for those that may be
    // unconfirmed when the card turns out to be away.
    std::deque<std::pair<Clock::time_point, size_t>> recent;
    std::deque<Change> changes; // settings not yet given to the card
    Line queued;                // the newest setting seen on the pty
    Line wanted;                // the setting the card should have now
    Line applied;               // the last settings the card took
    bool applyPending = false;
    bool refusedLogged = false;
    int mode = -1; // the mode we set, -1 none
    // The line reports each change of the program's settings (EXTPROC);
    // while the kernel works on the card's bytes for the program it does
    // not, and the daemon looks at the settings itself.
    bool reporting = true;
    // A change may call for EXTPROC on or off: done at the program's next
    // bytes or at settleAt, never at once, as a program that reads its
    // settings back just after setting them must find them as it left them.
    bool settleDue = false;
    Clock::time_point settleAt{};
    // The program's output is suspended (XOFF from the device, tcflow).
    bool stopped = false;
    uint64_t flushed = 0; // read, then discarded by the program's tcflush
};

} // namespace ttyd
