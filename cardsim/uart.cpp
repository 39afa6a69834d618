// SPDX-License-Identifier: MIT
#include "uart.h"

#include <algorithm>

namespace cardsim {

size_t RxBuffer::Push(const uint8_t* p, size_t n) {
    // Clamped so a size at or above capacity gives no room instead of wrapping; with capacity 8,
    // size 5 and n 10, three bytes are kept and seven are counted as dropped.
    const size_t room = m_capacity - std::min(m_capacity, m_bytes.size());
    const size_t kept = std::min(room, n);
    m_bytes.insert(m_bytes.end(), p, p + kept);
    m_dropped += n - kept;
    return kept;
}

std::vector<uint8_t> RxBuffer::Pop(size_t max) {
    const size_t n = std::min(max, m_bytes.size());
    std::vector<uint8_t> out(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// Settings go to the master only after Open succeeds; a failed Open skips SetLine and leaves its
// own reason in why.
bool OpenLine(Pty& pty, std::string* why) {
    return pty.Open(why) && ptylink::SetLine(pty.Master(), Line{}, why);
}

} // namespace cardsim
