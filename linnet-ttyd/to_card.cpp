// SPDX-License-Identifier: MIT
#include "to_card.h"

#include "port.h"
#include "to_program.h"

#include "process.h"

#include <linnet.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace ttyd {

namespace {

constexpr int kSendChunk = 1024; // the most one Send takes
constexpr int kReadsPerWakeup = 64;
// The frame's way to the card and a card that starts its line late (cardsim
// on a loaded machine: several milliseconds) add to the line time the
// daemon counts; a setting waits this much longer, so it never catches the
// last bytes before it still in the card.
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr auto kResend = std::chrono::milliseconds(2);
// A program that sets its line may read it back at once (stty, picocom):
// the daemon's own change of EXTPROC waits this long or for the program's
// next bytes.
constexpr auto kSettleDelay = std::chrono::milliseconds(10);
constexpr uint8_t kFlowStatus =
    TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE | TIOCPKT_STOP | TIOCPKT_START;
// What a port takes in at most when a change comes while its line is busy:
// more than a pty holds.
constexpr size_t kDrainLimit = 64 * 1024;
// The library takes a card for offline once it has not reported for more
// than 2000 ms; the rest leaves room for its thread to be woken late on a
// loaded machine, so no byte that may be lost counts as delivered.
constexpr auto kOfflineAfter = std::chrono::milliseconds(2200);
// Sends older than this are never kept for the count of unconfirmed bytes,
// even when the daemon has not seen every card for a while.
constexpr auto kRecentLimit = std::chrono::seconds(15);
// A refused frame is said again in the log after this long.
constexpr auto kRefusedLogEvery = std::chrono::seconds(60);

} // namespace

ToCard::ToCard(const Settings& settings, const std::vector<Card>& cards, const Logger& log,
               std::function<void(Port&)> updateEvents)
    : m_settings(settings), m_cards(cards), m_log(log), m_updateEvents(std::move(updateEvents)) {}

ToCard::~ToCard() {
    if (m_paceFd >= 0) {
        close(m_paceFd);
    }
}

bool ToCard::Open(std::string* why) {
    m_paceFd = ptylink::OpenTimer();
    if (m_paceFd < 0) {
        *why = "timerfd_create";
        return false;
    }
    return true;
}

bool ToCard::Online(const Port& p) const {
    return m_cards[p.card].online;
}

bool ToCard::Dropping(const Port& p) const {
    const Card& c = m_cards[p.card];
    return !c.online && c.dropping;
}

std::string ToCard::Name(const Port& p) const {
    const Card& c = m_cards[p.card];
    if (!c.macKnown) {
        return "port" + std::to_string(p.global);
    }
    return "card " + MacText(c.mac) + " port" + std::to_string(p.index);
}

// While the card is away the program's bytes stay in the pty, which holds
// the writer back, until the hold bound has passed.
bool ToCard::WantsInput(const Port& p) const {
    return !p.toCard.stopped && p.toCard.outgoing.Size() < m_settings.cardBufferBytes &&
           (Online(p) || Dropping(p));
}

void ToCard::AllOnlineAt(Clock::time_point t) {
    m_lastReportFloor = t - kOfflineAfter;
}

uint64_t ToCard::CardAway(Port& p) {
    ToCardState& s = p.toCard;
    uint64_t n = 0;
    for (const auto& [when, bytes] : s.recent) {
        if (when >= m_lastReportFloor) {
            n += bytes;
        }
    }
    s.recent.clear();
    s.sent -= n;
    s.unconfirmed += n;
    m_updateEvents(p);
    return n;
}

void ToCard::StartDropping(Port& p) {
    p.toCard.lineFreeAt = Clock::now();
    Pump(p);
}

void ToCard::Look(Port& p) {
    ToCardState& s = p.toCard;
    if (!s.reporting) {
        LookForChange(p);
        if (WantsReports(p.pty)) {
            SettleSoon(p); // back to raw: nothing was reported
        }
    }
    if (s.settleDue && Clock::now() >= s.settleAt) {
        Settle(p);
    }
    if (s.sent != s.sentLooked || s.looksLeft > 0) {
        s.looksLeft = s.sent != s.sentLooked ? 2 : s.looksLeft - 1;
        s.sentLooked = s.sent;
        TakeSendStatus(p);
    }
    // A loss on the card's line is said once, with its count, when the
    // card's reports no longer add to it.
    if (s.cardLost != s.lostLogged && s.cardLost == s.lostAtLook) {
        m_log.Log("%s: the card lost %llu bytes on its line (its transmit buffer was full)",
                  Name(p).c_str(), static_cast<unsigned long long>(s.cardLost - s.lostLogged));
        s.lostLogged = s.cardLost;
    }
    s.lostAtLook = s.cardLost;
    if (s.applyPending) {
        ApplyLine(p);
    }
    if (!s.outgoing.Empty() || !s.changes.empty()) {
        Pump(p);
    }
}

void ToCard::Reconfigured(Port& p) {
    LookForChange(p);
    Pump(p);
}

void ToCard::CardBack(Port& p) {
    ToCardState& s = p.toCard;
    // What the line had to send before the card went away is long gone.
    s.lineFreeAt = Clock::now();
    const Line& l = s.applied;
    SetPort(p.global, static_cast<int32_t>(l.baud),
            static_cast<int32_t>(serialline::CodeOf(l.parity)), 8, l.stopBits);
    if (s.mode == kRs485Mode) {
        s.mode = -1;
    }
    ApplyMode(p);
    if (s.applyPending) {
        ApplyLine(p);
    }
    Pump(p);
}

// The program's setting as the card should take it: the pty's, with the
// port's fixed parity over it.
Line ToCard::ReadLine(const Port& p) const {
    Line l = p.toCard.queued;
    if (!ptylink::GetLine(p.pty.Master(), &l)) {
        return p.toCard.queued;
    }
    const Card& c = m_cards[p.card];
    for (const auto& [which, parity] : m_settings.parity) {
        if (which.Matches(p.global, c.macKnown ? &c.mac : nullptr, p.index)) {
            l.parity = parity; // the last match wins
        }
    }
    return l;
}

// A setting seen now holds from the next byte the daemon reads: every byte
// read so far goes out under the one before.
void ToCard::NoteLine(Port& p) {
    const Line l = ReadLine(p);
    if (l == p.toCard.queued) {
        return;
    }
    p.toCard.queued = l;
    p.toCard.changes.push_back({p.toCard.fromProgram, l});
}

void ToCard::ApplyLine(Port& p) {
    ToCardState& s = p.toCard;
    const Line& l = s.wanted;
    if (l.baud == 0 || l == s.applied) {
        s.applyPending = false; // B0 only hangs up; nothing for the card
        return;
    }
    if (!Online(p)) {
        return; // given when the card is back
    }
    const bool cardTakes = l.dataBits == 8 && l.baud <= LINNET_MAX_BAUD;
    const int32_t r =
        cardTakes ? SetPort(p.global, static_cast<int32_t>(l.baud),
                            static_cast<int32_t>(serialline::CodeOf(l.parity)), 8, l.stopBits)
                  : LINNET_BAD_ARGUMENT;
    if (r == LINNET_OK) {
        s.applied = l;
        ++m_changes;
        s.applyPending = false;
        s.refusedLogged = false;
        m_log.Info("port%d: %s", p.global, LineText(l).c_str());
    } else if (r == LINNET_BAD_ARGUMENT) {
        s.applyPending = false;
        if (!s.refusedLogged) {
            s.refusedLogged = true;
            m_log.Log("port%d: the card cannot take %s; it keeps %s", p.global, LineText(l).c_str(),
                      LineText(s.applied).c_str());
        }
    }
    // 1 (offline) or 5 (not sent): tried again on the next sweep.
}

bool ToCard::WantsRs485(const Port& p) const {
    const Card& c = m_cards[p.card];
    return std::any_of(m_settings.rs485.begin(), m_settings.rs485.end(), [&](const PortSpec& s) {
        return s.Matches(p.global, c.macKnown ? &c.mac : nullptr, p.index);
    });
}

void ToCard::ApplyMode(Port& p) {
    if (!Online(p)) {
        return;
    }
    const bool rs485 = WantsRs485(p);
    int mode = -1;
    if (rs485 && p.toCard.mode != kRs485Mode) {
        mode = kRs485Mode;
    } else if (!rs485 && p.toCard.mode == kRs485Mode) {
        mode = kRs232Mode;
    }
    if (mode >= 0 && SetMode(p.global, mode) == LINNET_OK) {
        p.toCard.mode = mode;
        ++m_changes;
        m_log.Info("port%d: %s", p.global, mode == kRs485Mode ? "RS-485" : "RS-232");
    }
}

// Reads what the program wrote, no further ahead of the card's line than
// the card holds; the rest stays in the pty, which holds the writer back.
void ToCard::ReadProgram(Port& p) {
    ToCardState& s = p.toCard;
    uint8_t buf[kSendChunk + 1];
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        const size_t ahead = s.outgoing.Size();
        const size_t room = WantsInput(p) ? m_settings.cardBufferBytes - ahead : 0;
        // One byte at least: in packet mode a setting change comes as a
        // status byte, whatever the room.
        const ssize_t n = read(p.pty.Master(), buf, 1 + std::min<size_t>(room, kSendChunk));
        if (n <= 0) {
            break;
        }
        if (buf[0] != TIOCPKT_DATA) {
            OnPacketStatus(p, buf[0]);
            continue;
        }
        if (n == 1) {
            break; // no room: the data waits in the pty
        }
        // The program writes: it is done setting its line, and what it
        // set holds from these bytes on.
        if (!s.reporting) {
            LookForChange(p);
        }
        if (!s.reporting || s.settleDue) {
            Settle(p);
        }
        s.outgoing.Push(buf + 1, static_cast<size_t>(n - 1));
        s.fromProgram += static_cast<uint64_t>(n - 1);
    }
    Pump(p);
}

void ToCard::Stop(Port& p) {
    ToCardState& s = p.toCard;
    // Our own stop is reported like a device's XOFF; only the device's
    // holds what is left.
    const bool deviceStopped = s.stopped;
    tcflow(p.pty.Slave(), TCOOFF);
    uint8_t buf[kSendChunk + 1];
    for (;;) {
        const ssize_t n = read(p.pty.Master(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        if (buf[0] != TIOCPKT_DATA) {
            OnPacketStatus(p, buf[0]);
            continue;
        }
        s.outgoing.Push(buf + 1, static_cast<size_t>(n - 1));
        s.fromProgram += static_cast<uint64_t>(n - 1);
    }
    s.stopped = deviceStopped;
    Pump(p);
}

size_t ToCard::Left(const Port& p) const {
    return p.toCard.outgoing.Size();
}

bool ToCard::Done(const Port& p, Clock::time_point now) const {
    const ToCardState& s = p.toCard;
    // The card sends what it holds after the daemon is gone; a setting
    // waits for it. The next daemon gives the card a new pty's settings
    // at once, so the last bytes leave the line first. A card that is away
    // takes nothing: what is left is discarded, and logged.
    return !Online(p) || (s.outgoing.Empty() && s.changes.empty() && now >= s.lineFreeAt + kSettle);
}

// What the pty reports besides data: a setting change, the program's
// output stopped or started (XOFF and XON from the device under IXON, or
// the program's tcflow), its output or input flushed.
void ToCard::OnPacketStatus(Port& p, uint8_t status) {
    ToCardState& s = p.toCard;
    if ((status & TIOCPKT_FLUSHWRITE) != 0) {
        DiscardTaken(p);
    }
    // The other direction's flush comes here too, as the pty reports both.
    if ((status & TIOCPKT_FLUSHREAD) != 0) {
        if (const size_t n = ToProgram::Get().DiscardWaiting(p); n > 0) {
            m_log.Info("port%d: %zu bytes from the card flushed by the program", p.global, n);
        }
    }
    if ((status & TIOCPKT_STOP) != 0) {
        s.stopped = true;
    }
    if ((status & TIOCPKT_START) != 0) {
        s.stopped = false;
    }
    // IXON switched on or off is reported even without EXTPROC.
    if ((status & (TIOCPKT_IOCTL | TIOCPKT_DOSTOP | TIOCPKT_NOSTOP)) != 0) {
        LookForChange(p);
        SettleSoon(p);
    }
    m_updateEvents(p);
}

// A setting change. A pty cannot hold a program's tcsetattr back until
// its bytes are sent, and the report of the change is read before the bytes
// still in the pty. When the daemon had stopped reading because the line was
// busy, the pty holds what the program wrote before it changed the setting
// (it could not change it while its write was held): those bytes are taken
// in now and go out under the setting in force. Otherwise the daemon kept
// the pty empty, and what is there came after the change. Without reports
// the daemon looks before each read and at each periodic look, by the same
// rule.
void ToCard::LookForChange(Port& p) {
    if (ReadLine(p) == p.toCard.queued) {
        return; // the same setting again, or our own change of EXTPROC
    }
    ToCardState& s = p.toCard;
    const bool held = (p.events & (EPOLLIN | EPOLLET)) != EPOLLIN;
    uint8_t buf[kSendChunk + 1];
    while (held && s.outgoing.Size() + kSendChunk <= kDrainLimit) {
        const ssize_t n = read(p.pty.Master(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        if (buf[0] != TIOCPKT_DATA) {
            // Another change (the one noted below covers it), or a stop, a
            // start or a flush, which must not be lost.
            if ((buf[0] & kFlowStatus) != 0) {
                OnPacketStatus(p, buf[0] & kFlowStatus);
            }
            continue;
        }
        s.outgoing.Push(buf + 1, static_cast<size_t>(n - 1));
        s.fromProgram += static_cast<uint64_t>(n - 1);
    }
    NoteLine(p);
}

// Each change starts the wait again: the daemon's own change comes once the
// program has been quiet for a while.
void ToCard::SettleSoon(Port& p) {
    ToCardState& s = p.toCard;
    s.settleDue = true;
    s.settleAt = Clock::now() + kSettleDelay;
    Schedule(p, s.settleAt);
}

void ToCard::Settle(Port& p) {
    // A change not yet read may be the program's setting of a moment ago,
    // still to be read back: its report comes first.
    pollfd pending{p.pty.Master(), POLLPRI, 0};
    if (poll(&pending, 1, 0) > 0 && (pending.revents & POLLPRI) != 0) {
        SettleSoon(p);
        return;
    }
    p.toCard.settleDue = false;
    p.toCard.reporting = SettleReporting(p.pty);
}

// The program flushed its output (tcflush TCOFLUSH). The kernel drops what
// it still held beyond the pty's line buffer; what the daemon took but did
// not yet hand to the card goes too, as a UART drops its transmit FIFO. A
// setting made in between still holds from here.
void ToCard::DiscardTaken(Port& p) {
    ToCardState& s = p.toCard;
    const size_t n = s.outgoing.Size();
    if (n == 0) {
        return;
    }
    s.outgoing.Consume(n);
    s.handedOn += n;
    s.flushed += n;
    for (Change& c : s.changes) {
        c.at = std::max(c.at, s.handedOn);
    }
    m_log.Info("port%d: %zu bytes flushed by the program", p.global, n);
}

// Hands the card what its line can take: never more than the card holds
// ahead of its line, and a new setting only once the line has had the
// time to send every byte before it.
void ToCard::Pump(Port& p) {
    ToCardState& s = p.toCard;
    const bool online = Online(p);
    if (s.settleDue && Clock::now() >= s.settleAt) {
        Settle(p);
    }
    // Away within the hold bound: nothing moves until the card is back.
    const bool dropping = !online && Dropping(p);
    while (online || dropping) {
        const auto now = Clock::now();
        if (!s.changes.empty() && s.changes.front().at == s.handedOn) {
            const auto due = s.lineFreeAt + kSettle;
            if (now < due) {
                Schedule(p, due);
                break;
            }
            TakeSendStatus(p);
            s.wanted = s.changes.front().line;
            s.changes.pop_front();
            s.applyPending = true;
            ApplyLine(p);
            continue;
        }
        size_t avail = s.outgoing.Size();
        if (!s.changes.empty()) {
            avail = std::min<size_t>(avail, s.changes.front().at - s.handedOn);
        }
        if (avail == 0 || s.stopped) {
            break;
        }
        const auto charTime = CharTime(s.applied);
        size_t n = std::min<size_t>(avail, kSendChunk);
        // Paced whether sent or dropped: an away card's writer is held to
        // its line's pace as well.
        const auto busy = std::max(s.lineFreeAt, now) - now;
        const auto queued = static_cast<size_t>(busy / charTime);
        // A quarter of the card's buffer stays free for what the
        // estimate cannot see: the frame's way to the card, a card
        // that starts its line late.
        const size_t hold = m_settings.cardBufferBytes * 3 / 4;
        const size_t room = queued < hold ? hold - queued : 0;
        // Whole pieces, not a byte at a time, unless the program wrote
        // less.
        const size_t least = std::min<size_t>(avail, std::max<size_t>(hold / 4, 1));
        if (room < least) {
            Schedule(p, s.lineFreeAt - charTime * static_cast<int64_t>(hold - least));
            break;
        }
        n = std::min(n, room);
        if (dropping) {
            s.failedBytes += n;
        } else {
            TakeSendStatus(p);
            const int32_t r = Send(p.global, s.outgoing.Data(), static_cast<int32_t>(n));
            if (r == LINNET_NO_CARD) {
                // The library has found the card away before the daemon
                // did: the bytes wait for its next look.
                break;
            }
            if (r != LINNET_OK) {
                // The frame was refused on its way out (the adapter's queue
                // was full, say): the bytes stay and go again shortly, as a
                // UART holds its writer rather than drop what it was given.
                if (!s.resending) {
                    s.resending = true;
                    ++s.failedWrites;
                    if (s.refusedLoggedAt == Clock::time_point{} ||
                        now - s.refusedLoggedAt >= kRefusedLogEvery) {
                        s.refusedLoggedAt = now;
                        m_log.Log("%s: the adapter refused a frame to the card (%llu so far); "
                                  "it goes again",
                                  Name(p).c_str(), static_cast<unsigned long long>(s.failedWrites));
                    }
                }
                Schedule(p, now + kResend);
                break;
            }
            s.resending = false;
            s.sent += n;
            while (!s.recent.empty() && (s.recent.front().first < m_lastReportFloor ||
                                         now - s.recent.front().first > kRecentLimit)) {
                s.recent.pop_front();
            }
            s.recent.emplace_back(now, n);
        }
        s.lineFreeAt = std::max(s.lineFreeAt, now) + charTime * static_cast<int64_t>(n);
        s.outgoing.Consume(n);
        s.handedOn += n;
    }
    if (s.settleDue) {
        Schedule(p, s.settleAt);
    }
    m_updateEvents(p);
}

// The card reports, after each Send, the port's total of bytes its line
// could not take in its send status. The library puts LINNET_STATUS_SENT
// there itself when it sends, so only a total that grew is news.
void ToCard::TakeSendStatus(Port& p) {
    ToCardState& s = p.toCard;
    const auto status = static_cast<uint32_t>(GetSendStatus(p.global));
    const uint32_t state = LinnetSendState(status);
    if (state != LINNET_STATUS_SENT && state != LINNET_STATUS_PART_LOST) {
        return;
    }
    const uint64_t total = LinnetSendLost(status);
    if (total > s.cardLostSeen) {
        s.cardLost += total - s.cardLostSeen;
        s.cardLostSeen = total;
    } else if (total < s.cardLostSeen && state == LINNET_STATUS_PART_LOST) {
        s.cardLost += total; // the card started counting again
        s.cardLostSeen = total;
    }
}

void ToCard::Schedule(Port& p, Clock::time_point when) {
    if (p.toCard.wakeAt != Clock::time_point{} && p.toCard.wakeAt <= when) {
        return;
    }
    p.toCard.wakeAt = when;
    m_wakes.emplace(when, &p);
    if (when < m_paceArmed) {
        ArmPaceTimer();
    }
}

void ToCard::ArmPaceTimer() {
    while (!m_wakes.empty() && m_wakes.top().second->toCard.wakeAt != m_wakes.top().first) {
        m_wakes.pop();
    }
    if (m_wakes.empty()) {
        m_paceArmed = Clock::time_point::max();
        ptylink::ArmTimerAt(m_paceFd, std::nullopt);
    } else {
        m_paceArmed = m_wakes.top().first;
        ptylink::ArmTimerAt(m_paceFd, m_paceArmed);
    }
}

void ToCard::OnPaceTimer() {
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t r = read(m_paceFd, &expirations, sizeof expirations);
    const auto now = Clock::now();
    std::vector<Port*> due;
    while (!m_wakes.empty() && m_wakes.top().first <= now) {
        Port* p = m_wakes.top().second;
        if (p->toCard.wakeAt == m_wakes.top().first) {
            p->toCard.wakeAt = {};
            due.push_back(p);
        }
        m_wakes.pop();
    }
    for (Port* p : due) {
        Pump(*p);
    }
    ArmPaceTimer();
}

} // namespace ttyd
