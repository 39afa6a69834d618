// SPDX-License-Identifier: MIT
// Little-endian access to frame bytes; no struct overlays, so alignment and
// host byte order never matter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linnet {

inline uint16_t LoadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A received frame: every read is checked against the captured length, and
// a read past it answers 0.
class ByteView {
public:
    ByteView(const uint8_t* data, uint32_t size) : m_data(data), m_size(size) {}
    uint32_t Size() const { return m_size; }
    bool Holds(uint32_t at, uint32_t count) const { return at <= m_size && count <= m_size - at; }
    const uint8_t* At(uint32_t at) const { return m_data + at; }
    uint16_t U16(uint32_t at) const { return Holds(at, 2) ? LoadU16(m_data + at) : 0; }
    int16_t S16(uint32_t at) const { return static_cast<int16_t>(U16(at)); }
    uint32_t U32(uint32_t at) const { return Holds(at, 4) ? LoadU32(m_data + at) : 0; }
    ByteView Sub(uint32_t at, uint32_t count) const {
        return Holds(at, count) ? ByteView(m_data + at, count) : ByteView(m_data, 0);
    }

private:
    const uint8_t* m_data;
    uint32_t m_size;
};

// 16-bit wrapping sum of `words` little-endian words.
inline uint16_t SumWords(const uint8_t* p, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        sum += LoadU16(p + 2 * i);
    }
    return static_cast<uint16_t>(sum);
}

} // namespace linnet
