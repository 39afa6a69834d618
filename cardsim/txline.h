// SPDX-License-Identifier: MIT
// A UART's transmit side: a bounded transmit buffer that the line empties one
// character time after another (start bit, data bits, parity bit, stop bits
// at the line's rate), or as fast as the far end takes bytes when the line is
// not timed. Pure bookkeeping over a clock the caller passes in: the
// simulator writes what is due to the pseudo-terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace cardsim {

class TxLine {
public:
    using Clock = std::chrono::steady_clock;

    TxLine(size_t capacity, bool timed) : m_capacity(capacity), m_timed(timed) {}

    // Takes as many of the n bytes as the buffer has room for; the rest is
    // lost and counted. Returns how many were kept.
    size_t Queue(const uint8_t* p, size_t n, Clock::time_point now);
    // Bytes whose last stop bit has left the line by now (all waiting bytes
    // on an untimed line).
    size_t Due(Clock::time_point now) const;
    // Copies up to max bytes from the front of the buffer.
    size_t Peek(uint8_t* out, size_t max) const;
    // n bytes from the front went out.
    void Sent(size_t n);
    // The far end took nothing for a while (a full pseudo-terminal): the
    // line stood still and starts again now.
    void Restart(Clock::time_point now);
    // A new rate or frame from now on. Bytes already due went out at the old
    // rate; the ones still waiting go out at the new one, as on a real UART.
    void SetRate(uint32_t baud, unsigned bitsPerChar, Clock::time_point now);
    // When the next chunk (up to about kChunkTime of line time, at least one
    // character) will have left the line; only meaningful while bytes wait.
    Clock::time_point NextDue() const;

    size_t Waiting() const { return m_bytes.size(); }
    size_t Capacity() const { return m_capacity; }
    uint64_t Dropped() const { return m_dropped; }
    uint64_t SentTotal() const { return m_sentTotal; }
    bool Timed() const { return m_timed; }
    uint32_t Baud() const { return m_baud; }
    unsigned BitsPerChar() const { return m_bits; }

    // How much line time one wake-up of the simulator moves at most.
    static constexpr std::chrono::microseconds kChunkTime{2000};

private:
    // Characters completed since m_start at the current rate.
    uint64_t CharsSince(Clock::time_point now) const;
    Clock::duration TimeOf(uint64_t chars) const;

    size_t m_capacity;
    bool m_timed;
    uint32_t m_baud = 115200;
    unsigned m_bits = 10;
    std::deque<uint8_t> m_bytes;
    uint64_t m_dropped = 0;
    uint64_t m_sentTotal = 0;
    // The line's clock: characters start back to back from m_start; m_done of
    // them have been taken off the buffer since.
    Clock::time_point m_start{};
    uint64_t m_done = 0;
};

} // namespace cardsim
