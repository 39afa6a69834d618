// SPDX-License-Identifier: MIT
#include "params.h"

#include <algorithm>

namespace cardsim {

using qorproto::ParamRecord;

namespace {

// These are the addresses indexed by UART. For them Check requires the index to name a UART this
// card actually carries, apart from the RX-waiting read covered by the branch above.
bool IsUartParam(uint16_t a) {
    return a == QOR_PARAM_RX_WAITING || a == QOR_PARAM_BAUD_RATE || a == QOR_PARAM_STOP_BITS ||
           a == QOR_PARAM_PARITY || a == QOR_PARAM_APPLY_UART || a == QOR_PARAM_DATA_BITS ||
           a == QOR_PARAM_LINE_MODE;
}

// data[0] holds the low 16 bits and data[1] the high 16, but only when the record has two or more
// words. For example, 115200 arrives as words 0xC200, 0x0001. A one-word record yields data[0]
// alone, so any value above 65535 needs two words.
uint32_t Value32(const ParamRecord& r) {
    return r.wordCount >= 2 ? (r.data[0] | (static_cast<uint32_t>(r.data[1]) << 16)) : r.data[0];
}

} // namespace

// Both card-ID copies start equal. A later write changes only m_idWritten until PowerCycle copies
// it into force.
ParamTable::ParamTable(int uartCount, const Identity& id, int cardId)
    : m_uarts(static_cast<size_t>(uartCount)), m_id(id), m_idInForce(cardId), m_idWritten(cardId) {}

// The order of checks decides which status a bad record gets: word count first, then whether the
// address and index exist, then, for writes only, writability and range.
uint8_t ParamTable::Check(const ParamRecord& r, bool write) const {
    if (r.wordCount < 1 || r.wordCount > 4) {
        return qorproto::kMalformed;
    }
    // The branch is empty on purpose: an index from m_uarts.size() up to 5 passes here, and Read
    // later reports 0 for it.
    if (r.address == QOR_PARAM_RX_WAITING && !write && r.index < kCardUartSlots) {
        // A card has six UART slots; a poll of all six on a smaller card
        // finds nothing waiting on the absent ones rather than failing.
    } else if (IsUartParam(r.address)) {
        if (r.index >= m_uarts.size()) {
            return qorproto::kNoSuchUart;
        }
    } else if (r.address == QOR_PARAM_SERIAL_NUMBER) {
        // Index 0 and 1 select the two words of Identity::serial.
        if (r.index > 1) {
            return qorproto::kUnknownParam;
        }
    } else if (r.address == QOR_PARAM_DATE || r.address == QOR_PARAM_CARD_ID ||
               r.address == QOR_PARAM_VERSION || r.address == QOR_PARAM_CARD_TYPE) {
        if (r.index != 0) {
            return qorproto::kUnknownParam;
        }
    } else {
        return qorproto::kUnknownParam;
    }
    if (!write) {
        return qorproto::kOk;
    }
    // Ranges are tested on the combined 32-bit value. So a write whose high word is nonzero fails
    // even when the low word alone would be valid.
    const uint32_t v = Value32(r);
    switch (r.address) {
    case QOR_PARAM_BAUD_RATE:
        return v >= 1 && v <= 4000000 ? qorproto::kOk : qorproto::kOutOfRange;
    case QOR_PARAM_STOP_BITS:
        return v == 1 || v == 2 ? qorproto::kOk : qorproto::kOutOfRange;
    case QOR_PARAM_PARITY:
        // Parity codes 0 to 2 are the only values Write may cast straight to Parity.
        return v <= 2 ? qorproto::kOk : qorproto::kOutOfRange;
    case QOR_PARAM_DATA_BITS:
        return v >= 5 && v <= 8 ? qorproto::kOk : qorproto::kOutOfRange;
    case QOR_PARAM_LINE_MODE:
    case QOR_PARAM_APPLY_UART:
        // A write of 0 to APPLY_UART passes but does nothing in Write.
        return v <= 1 ? qorproto::kOk : qorproto::kOutOfRange;
    case QOR_PARAM_CARD_ID:
        return v <= QOR_MAX_CARD_ID ? qorproto::kOk : qorproto::kOutOfRange;
    default:
        // This is reached by RX_WAITING, serial number, date, version and card type. All of them
        // passed the address checks above but cannot be written.
        return qorproto::kReadOnly;
    }
}

// Every record is checked before any is filled, so a failing record leaves the earlier ones
// untouched.
uint8_t ParamTable::Read(std::vector<ParamRecord>& records) const {
    for (const ParamRecord& r : records) {
        if (uint8_t s = Check(r, false); s != qorproto::kOk) {
            return s;
        }
    }
    for (ParamRecord& r : records) {
        uint32_t v = 0;
        const size_t u = r.index;
        switch (r.address) {
        // An absent slot, or a table with no waiting callback, reports 0. Otherwise the count is
        // capped, so 40000 waiting bytes read as 32767.
        case QOR_PARAM_RX_WAITING:
            // Read as a signed 16-bit count: never report a negative one.
            v = u < m_uarts.size() && waiting
                    ? static_cast<uint32_t>(std::min<size_t>(waiting(r.index), 0x7FFF))
                    : 0;
            break;
        case QOR_PARAM_BAUD_RATE:
            v = m_uarts[u].line.baud;
            break;
        case QOR_PARAM_STOP_BITS:
            v = static_cast<uint32_t>(m_uarts[u].line.stopBits);
            break;
        case QOR_PARAM_PARITY:
            v = serialline::CodeOf(m_uarts[u].line.parity);
            break;
        case QOR_PARAM_APPLY_UART:
            v = 0; // an apply takes effect at once; nothing stays pending
            break;
        case QOR_PARAM_DATA_BITS:
            v = static_cast<uint32_t>(m_uarts[u].line.dataBits);
            break;
        case QOR_PARAM_LINE_MODE:
            v = m_uarts[u].lineMode;
            break;
        case QOR_PARAM_SERIAL_NUMBER:
            v = m_id.serial[r.index];
            break;
        case QOR_PARAM_DATE:
            v = m_id.date;
            break;
        case QOR_PARAM_CARD_ID:
            v = static_cast<uint32_t>(m_idWritten);
            break;
        case QOR_PARAM_VERSION:
            v = m_id.version;
            break;
        case QOR_PARAM_CARD_TYPE:
            v = m_id.type;
            break;
        default:
            break;
        }
        // Clearing first leaves nothing from the request in words the value does not use. A
        // one-word read of baud 115200 returns only 0xC200.
        std::fill(std::begin(r.data), std::end(r.data), uint16_t{0});
        r.data[0] = static_cast<uint16_t>(v);
        if (r.wordCount >= 2) {
            r.data[1] = static_cast<uint16_t>(v >> 16);
        }
    }
    return qorproto::kOk;
}

// Nothing is written unless every record passes. Writes then follow record order, so a baud write
// placed before an apply in the same request is put on the line by that apply.
uint8_t ParamTable::Write(const std::vector<ParamRecord>& records) {
    for (const ParamRecord& r : records) {
        if (uint8_t s = Check(r, true); s != qorproto::kOk) {
            return s;
        }
    }
    // A failed apply does not stop later records from being written; only the returned status
    // shows the failure.
    uint8_t status = qorproto::kOk;
    for (const ParamRecord& r : records) {
        const uint32_t v = Value32(r);
        const size_t u = r.index;
        switch (r.address) {
        case QOR_PARAM_BAUD_RATE:
            m_uarts[u].line.baud = v;
            break;
        case QOR_PARAM_STOP_BITS:
            m_uarts[u].line.stopBits = static_cast<int>(v);
            break;
        case QOR_PARAM_PARITY:
            m_uarts[u].line.parity = static_cast<Parity>(v); // checked: 0..2
            break;
        case QOR_PARAM_DATA_BITS:
            m_uarts[u].line.dataBits = static_cast<int>(v);
            break;
        case QOR_PARAM_LINE_MODE:
            m_uarts[u].lineMode = static_cast<uint16_t>(v);
            break;
        case QOR_PARAM_APPLY_UART:
            // With no apply callback set, an apply of 1 succeeds without doing anything.
            if (v == 1 && apply && !apply(r.index, m_uarts[u].line)) {
                status = qorproto::kApplyFailed;
            }
            break;
        case QOR_PARAM_CARD_ID:
            m_idWritten = static_cast<int>(v);
            break;
        default:
            break;
        }
    }
    return status;
}

// Scans from oldest to newest. The returned pointer refers into m_entries and is valid only until
// the next Store or Clear.
const std::vector<uint8_t>* ReplyCache::Find(const qorproto::Mac& from, const uint8_t* request,
                                             size_t n, Clock::time_point now) const {
    for (const Entry& e : m_entries) {
        // The age must be under one second: a retry 999 ms after the store matches, while one at
        // exactly 1 s does not.
        if (e.from == from && now - e.when < std::chrono::seconds(1) && e.request.size() == n &&
            std::equal(e.request.begin(), e.request.end(), request)) {
            return &e.reply;
        }
    }
    return nullptr;
}

void ReplyCache::Store(const qorproto::Mac& from, const uint8_t* request, size_t n,
                       std::vector<uint8_t> reply, Clock::time_point now) {
    // Entries are appended in order, so erasing the front drops the oldest; the ninth Store evicts
    // the first. A repeated request is stored again rather than replaced, and Find returns the
    // older copy.
    if (m_entries.size() >= kEntries) {
        m_entries.erase(m_entries.begin());
    }
    m_entries.push_back(
        Entry{from, std::vector<uint8_t>(request, request + n), std::move(reply), now});
}

} // namespace cardsim
