// SPDX-License-Identifier: MIT
// Bytes kept in order up to a bound; past it the oldest make room for the
// newest and are counted (a serial program wants the latest data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ttyd {

class DropOldestQueue {
public:
    explicit DropOldestQueue(size_t capacity) : m_capacity(capacity) {}

    // Returns how many older bytes were dropped to keep n new ones.
    size_t Push(const uint8_t* p, size_t n) {
        size_t dropped = 0;
        if (n >= m_capacity) {
            dropped = Size() + (n - m_capacity);
            p += n - m_capacity;
            n = m_capacity;
            Clear();
        } else if (Size() + n > m_capacity) {
            dropped = Size() + n - m_capacity;
            m_head += dropped;
        }
        Compact(n);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return dropped;
    }
    const uint8_t* Data() const { return m_bytes.data() + m_head; }
    size_t Size() const { return m_bytes.size() - m_head; }
    bool Empty() const { return Size() == 0; }
    void Consume(size_t n) {
        m_head += n;
        if (m_head == m_bytes.size()) {
            Clear();
        }
    }
    void Clear() {
        m_bytes.clear();
        m_head = 0;
    }
    void SetCapacity(size_t capacity) { m_capacity = capacity; }

private:
    // Moves the kept bytes to the front once the consumed ones outweigh them,
    // so the storage never grows past twice the bound.
    void Compact(size_t incoming) {
        if (m_head > 0 && m_head + incoming > Size()) {
            std::memmove(m_bytes.data(), m_bytes.data() + m_head, Size());
            m_bytes.resize(Size());
            m_head = 0;
        }
    }

    size_t m_capacity;
    std::vector<uint8_t> m_bytes;
    size_t m_head = 0;
};

} // namespace ttyd
