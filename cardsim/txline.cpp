// SPDX-License-Identifier: MIT
#include "txline.h"

#include <algorithm>

namespace cardsim {

namespace {

// Line time in nanoseconds times a rate passes 64 bits within hours.
__extension__ using Wide = unsigned __int128;
constexpr uint64_t kNanosPerSecond = 1000000000;

} // namespace

uint64_t TxLine::CharsSince(Clock::time_point now) const {
    if (now <= m_start) {
        return 0;
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_start).count();
    return static_cast<uint64_t>(static_cast<Wide>(nanos) * m_baud /
                                 (static_cast<Wide>(m_bits) * kNanosPerSecond));
}

TxLine::Clock::duration TxLine::TimeOf(uint64_t chars) const {
    // Rounded up, so that CharsSince(m_start + TimeOf(n)) is at least n.
    const Wide bitNanos = static_cast<Wide>(chars) * m_bits * kNanosPerSecond;
    const auto nanos = static_cast<int64_t>((bitNanos + m_baud - 1) / m_baud);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

size_t TxLine::Queue(const uint8_t* p, size_t n, Clock::time_point now) {
    if (m_bytes.empty()) {
        // An idle line starts with the first byte it is given, once its last
        // character is out: bytes that came while it still went on (read
        // late, see Simulator::FrameTime) follow it.
        Restart(std::max(now, m_start + TimeOf(m_done)));
    }
    const size_t kept = std::min(n, m_capacity - std::min(m_capacity, m_bytes.size()));
    m_bytes.insert(m_bytes.end(), p, p + kept);
    m_dropped += n - kept;
    return kept;
}

size_t TxLine::Due(Clock::time_point now) const {
    if (!m_timed) {
        return m_bytes.size();
    }
    const uint64_t chars = CharsSince(now);
    const uint64_t due = chars > m_done ? chars - m_done : 0;
    return static_cast<size_t>(std::min<uint64_t>(due, m_bytes.size()));
}

size_t TxLine::Peek(uint8_t* out, size_t max) const {
    const size_t n = std::min(max, m_bytes.size());
    std::copy_n(m_bytes.begin(), n, out);
    return n;
}

void TxLine::Sent(size_t n) {
    n = std::min(n, m_bytes.size());
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    m_done += n;
    m_sentTotal += n;
}

void TxLine::Restart(Clock::time_point now) {
    m_start = now;
    m_done = 0;
}

void TxLine::SetRate(uint32_t baud, unsigned bitsPerChar, Clock::time_point now) {
    m_baud = std::max<uint32_t>(baud, 1);
    m_bits = std::max(bitsPerChar, 1u);
    Restart(now);
}

TxLine::Clock::time_point TxLine::NextDue() const {
    const auto chunkNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kChunkTime).count();
    const Wide charNanos = static_cast<Wide>(m_bits) * kNanosPerSecond;
    const auto perChunk =
        static_cast<uint64_t>((static_cast<Wide>(chunkNanos) * m_baud + charNanos - 1) / charNanos);
    const uint64_t chars = std::min<uint64_t>(perChunk, m_bytes.size());
    return m_start + TimeOf(m_done + std::max<uint64_t>(chars, 1));
}

} // namespace cardsim
