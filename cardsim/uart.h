// SPDX-License-Identifier: MIT
// A card UART: a pseudo-terminal whose slave side is the serial line any
// program can open, a bounded receive buffer for the stand-in protocol, and
// the line settings applied to the pseudo-terminal's termios.
#pragma once

#include "pty.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace cardsim {

// Bytes that arrived on a UART, kept in order until fetched. When full, the
// newest bytes are dropped and counted: what is kept is never reordered or
// overwritten.
class RxBuffer {
public:
    explicit RxBuffer(size_t capacity) : m_capacity(capacity) {}
    // Returns how many of the n bytes were kept.
    size_t Push(const uint8_t* p, size_t n);
    // Removes up to max bytes from the front.
    std::vector<uint8_t> Pop(size_t max);
    size_t Size() const { return m_bytes.size(); }
    size_t Capacity() const { return m_capacity; }
    uint64_t Dropped() const { return m_dropped; }
    void Clear() { m_bytes.clear(); }

private:
    size_t m_capacity;
    std::deque<uint8_t> m_bytes;
    uint64_t m_dropped = 0;
};

using ptylink::Pty;
using serialline::Line;
using serialline::Parity;

// Opens a card UART's line: a raw pseudo-terminal at 115200 baud, 8N1.
bool OpenLine(Pty& pty, std::string* why);

} // namespace cardsim
