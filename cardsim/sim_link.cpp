// SPDX-License-Identifier: MIT
// The card's side of the card link protocol: CardStatus, the host's
// commands, port data and send status.
#include "sim.h"

#include "linnet.h"

#include <algorithm>

namespace cardsim {

namespace {

// The send status word (linnet.h): how the last PortSend fared, and the
// bytes this port has lost so far (wrapping), so a host that misses a
// report still learns of every loss.
uint32_t SendStatusWord(bool whole, uint64_t lost) {
    // The low bits say whether the last PortSend was taken whole. The port's running loss count is
    // shifted above them and cut to 32 bits, so it wraps rather than saturates.
    const uint32_t state = whole ? LINNET_STATUS_SENT : LINNET_STATUS_PART_LOST;
    return state | static_cast<uint32_t>(lost << LINNET_STATUS_LOST_SHIFT);
}

const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A host address is usable when it is neither all zero nor a group address (low bit of the first
// octet set, as in broadcast and multicast). Any other sender makes the card answer to broadcast.
bool UsableHost(const Mac& m) {
    const bool zero = std::all_of(m.begin(), m.end(), [](uint8_t b) { return b == 0; });
    return !zero && (m[0] & 1) == 0;
}

} // namespace

// Sends one CardStatus per card, always to broadcast, each taking the card's next sequence number.
// Info and tag come from the options. Each port reports its current settings and last send status
// word, so an interval set by PortInterval shows in the next status.
void Simulator::SendAllStatus() {
    if (m_silent) {
        return;
    }
    for (Card& c : m_cards) {
        link::CardStatus s;
        s.portCount = c.portCount;
        std::copy(std::begin(m_opt.info), std::end(m_opt.info), s.info);
        std::copy(std::begin(m_opt.tag), std::end(m_opt.tag), s.tag);
        for (int p = 0; p < c.portCount; ++p) {
            s.ports[p] = c.uarts[static_cast<size_t>(p)]->settings;
            s.sendStatus[p] = c.uarts[static_cast<size_t>(p)]->sendStatus;
        }
        Transmit(m_linkSock, link::BuildCardStatus(kBroadcast, c.mac, c.sequence++, s));
        Log("card%d -> CardStatus ports=%d info=%u,%u,%u tag=%u,%u", c.index, c.portCount,
            s.info[0], s.info[1], s.info[2], s.tag[0], s.tag[1]);
    }
}

void Simulator::SendPortData(Card& card, int port, const uint8_t* p, size_t n) {
    // Broadcast until a host has spoken: a host that already knew this card
    // (cardsim restarted within its watchdog time) sends no acknowledgement.
    if (m_silent) {
        return;
    }
    Transmit(m_linkSock, link::BuildPortData(card.host, card.mac, card.sequence++,
                                             static_cast<uint16_t>(port), p, n));
    Log("card%d -> PortData port=%d n=%zu: %s", card.index, port, n, link::HexText(p, n).c_str());
}

void Simulator::OnLinkFrame(const uint8_t* bytes, size_t length) {
    if (m_silent) {
        return;
    }
    link::Frame f;
    const link::ParseResult r = link::ParseFrame(bytes, length, &f);
    // The card is chosen by the frame's first bytes, its destination address, before the parse
    // result is looked at, so frames for other cards are dropped without a log line.
    auto card = std::find_if(m_cards.begin(), m_cards.end(), [&](const Card& c) {
        return length >= c.mac.size() && std::equal(c.mac.begin(), c.mac.end(), bytes);
    });
    if (card == m_cards.end()) {
        return; // for another card
    }
    // A parse error still lets the records taken before it be handled below.
    if (r != link::ParseResult::Ok) {
        Log("card%d <- frame dropped: %s (%zu records taken)", card->index,
            link::ParseResultName(r), f.records.size());
    }
    if (f.records.empty()) {
        return;
    }
    // Only a frame that carries records names the host. A sender with an unusable address makes
    // later PortData and SendStatusList go to broadcast.
    card->host = UsableHost(f.src) ? f.src : kBroadcast;
    for (const link::Record& rec : f.records) {
        HandleLinkRecord(*card, f, rec);
    }
}

void Simulator::HandleLinkRecord(Card& card, const link::Frame& f, const link::Record& r) {
    switch (r.code) {
    case link::kStatusAck:
        Log("card%d <- StatusAck seq=%u from %s", card.index, f.sequence,
            link::MacText(f.src).c_str());
        return;
    case link::kPortConfig:
        return OnPortConfig(card, r);
    case link::kPortInterval:
    case link::kPortMode:
        return OnPortWord(card, r);
    case link::kPortSend:
        return OnPortSend(card, r);
    // These are records only a card sends; from a host they are logged and ignored.
    case link::kCardStatus:
    case link::kPortData:
    case link::kSendStatusList:
        Log("card%d <- %s from a host ignored", card.index, link::RecordName(r.code));
        return;
    default:
        Log("card%d <- raw record code=%u length=%zu: %s", card.index, r.code, r.length,
            link::HexText(r.data, r.length).c_str());
        return;
    }
}

bool Simulator::PortMissing(const Card& card, uint16_t code, uint32_t port) {
    // The port is unsigned, so any value at or past portCount (4 on a four-port card, for example)
    // is refused here.
    if (port < static_cast<uint32_t>(card.portCount)) {
        return false;
    }
    Log("card%d <- %s for port %u ignored: the card has %d", card.index, link::RecordName(code),
        port, card.portCount);
    return true;
}

void Simulator::OnPortConfig(Card& card, const link::Record& r) {
    link::PortConfigCmd c{};
    if (!link::DecodePortConfig(r, &c)) {
        Log("card%d <- PortConfig too short (%zu bytes)", card.index, r.length);
        return;
    }
    // Logged before the port check, so a config for a missing port still shows in the log.
    Log("card%d <- PortConfig port=%u baud=%u stop=%u data=%u parity=%u", card.index, c.port,
        c.baud, c.stopBits, c.dataBits, c.parity);
    if (PortMissing(card, r.code, c.port)) {
        return;
    }
    // Accepted ranges are baud above zero, 1 or 2 stop bits, parity 0 to 2 and 5 to 8 data bits.
    // Anything else leaves the port as it was.
    if (c.baud == 0 || (c.stopBits != 1 && c.stopBits != 2) || c.parity > 2 || c.dataBits < 5 ||
        c.dataBits > 8) {
        Log("card%d: PortConfig values refused", card.index);
        return;
    }
    const Line s{c.baud, static_cast<Parity>(c.parity), c.dataBits, c.stopBits};
    card.params.SetStaged(c.port, s);
    card.params.apply(c.port, s);
}

void Simulator::OnPortWord(Card& card, const link::Record& r) {
    link::PortWordCmd c{};
    if (!link::DecodePortWord(r, &c)) {
        Log("card%d <- %s too short (%zu bytes)", card.index, link::RecordName(r.code), r.length);
        return;
    }
    // PortInterval and PortMode share one decoder. The interval goes into the settings that
    // CardStatus reports; the mode goes into the UART's mode word.
    const bool interval = r.code == link::kPortInterval;
    Log("card%d <- %s port=%u %s=%u", card.index, link::RecordName(r.code), c.port,
        interval ? "interval" : "mode", c.value);
    if (PortMissing(card, r.code, c.port)) {
        return;
    }
    Uart& u = *card.uarts[c.port];
    (interval ? u.settings.interval : u.mode) = c.value;
}

void Simulator::OnPortSend(Card& card, const link::Record& r) {
    link::PortSendCmd c{};
    if (!link::DecodePortSend(r, &c)) {
        Log("card%d <- PortSend inconsistent (%zu bytes)", card.index, r.length);
        return;
    }
    Log("card%d <- PortSend port=%u n=%zu: %s", card.index, c.port, c.count,
        link::HexText(c.bytes, c.count).c_str());
    if (PortMissing(card, r.code, c.port)) {
        return;
    }
    Uart& u = *card.uarts[c.port];
    const bool whole = QueueToLine(card, c.port, c.bytes, c.count) == c.count;
    // Kept in the UART so every later CardStatus repeats it, besides the SendStatusList sent at
    // once to the host.
    u.sendStatus = SendStatusWord(whole, u.tx.Dropped());
    Transmit(m_linkSock, link::BuildSendStatusList(card.host, card.mac, card.sequence++,
                                                   {{c.port, u.sendStatus}}));
    Log("card%d -> SendStatusList port=%u status=%u (%s, %llu bytes lost in all)", card.index,
        c.port, u.sendStatus, whole ? "taken whole" : "part lost",
        static_cast<unsigned long long>(u.tx.Dropped()));
}

} // namespace cardsim
