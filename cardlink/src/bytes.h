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

inline int16_t LoadS16(const uint8_t* p) {
    return static_cast<int16_t>(LoadU16(p));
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

// 16-bit wrapping sum of `words` little-endian words.
inline uint16_t SumWords(const uint8_t* p, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        sum += LoadU16(p + 2 * i);
    }
    return static_cast<uint16_t>(sum);
}

} // namespace linnet
