// SPDX-License-Identifier: MIT
// The card's parameter table as the stand-in's protocol reads and writes it,
// and the cache that answers a repeated request without doing it twice.
#pragma once

#include "bytes.h"
#include "qornet.h"
#include "qorproto.h"
#include "uart.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace cardsim {

// UART slots of a card, whatever number of UARTs it carries.
constexpr uint16_t kCardUartSlots = 6;

struct Identity {
    uint32_t serial[2] = {};
    uint32_t date = 0;
    uint16_t version = 0;
    uint16_t type = 0;
};

class ParamTable {
public:
    ParamTable() = default;
    ParamTable(int uartCount, const Identity& id, int cardId);

    // Bytes waiting on a UART (QOR_PARAM_RX_WAITING).
    std::function<size_t(int uart)> waiting;
    // Puts a UART's staged settings in force (a write of 1 to QOR_PARAM_APPLY_UART).
    std::function<bool(int uart, const Line&)> apply;

    // Fills the data words of every record; all or nothing. Returns a status.
    uint8_t Read(std::vector<qorproto::ParamRecord>& records) const;
    // Checks every record first, then writes them in order. Returns a status.
    uint8_t Write(const std::vector<qorproto::ParamRecord>& records);

    int IdInForce() const { return m_idInForce; }
    int IdWritten() const { return m_idWritten; }
    // A written card ID comes into force.
    void PowerCycle() { m_idInForce = m_idWritten; }
    const Line& Staged(int uart) const { return m_uarts[static_cast<size_t>(uart)].line; }
    void SetStaged(int uart, const Line& s) { m_uarts[static_cast<size_t>(uart)].line = s; }
    uint16_t LineMode(int uart) const { return m_uarts[static_cast<size_t>(uart)].lineMode; }

private:
    struct UartParams {
        Line line;
        uint16_t lineMode = 0; // 0 RS-232, 1 RS-485
    };
    uint8_t Check(const qorproto::ParamRecord& r, bool write) const;

    std::vector<UartParams> m_uarts;
    Identity m_id;
    int m_idInForce = 0;
    int m_idWritten = 0;
};

// The last replies a card sent. A retried request (same sender, same bytes,
// same sequence number) within a second gets the stored reply again, so a
// lost reply never makes a send or a fetch happen twice.
class ReplyCache {
public:
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t>* Find(const qorproto::Mac& from, const uint8_t* request, size_t n,
                                     Clock::time_point now) const;
    void Store(const qorproto::Mac& from, const uint8_t* request, size_t n,
               std::vector<uint8_t> reply, Clock::time_point now);
    void Clear() { m_entries.clear(); }

private:
    struct Entry {
        qorproto::Mac from;
        std::vector<uint8_t> request;
        std::vector<uint8_t> reply;
        Clock::time_point when;
    };
    static constexpr size_t kEntries = 8;
    std::vector<Entry> m_entries;
};

} // namespace cardsim
