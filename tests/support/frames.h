// SPDX-License-Identifier: MIT
// Builds incoming card link frames byte by byte for the tests, independently
// of the library's own helpers, and captures the frames the library sends.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace cardlinktest {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) {
        b.resize(at + 2);
    }
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

inline uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

inline uint32_t Get32(const Bytes& b, size_t at) {
    return Get16(b, at) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

inline uint16_t Sum(const Bytes& b, size_t at, size_t words) {
    uint32_t s = 0;
    for (size_t i = 0; i < words; ++i) {
        s += Get16(b, at + 2 * i);
    }
    return static_cast<uint16_t>(s);
}

// A 32-byte header from `src` with a correct checksum.
inline Bytes Header(const Mac& src, uint16_t kind, uint16_t recordCount) {
    Bytes f(32, 0);
    for (int i = 0; i < 6; ++i) {
        f[i] = static_cast<uint8_t>(0x10 + i);
        f[6 + i] = src[i];
    }
    f[12] = 0xA5;
    f[13] = 0x5A;
    f[14] = 0x34;
    f[15] = 0x12;
    Put16(f, 18, kind);
    Put16(f, 20, recordCount);
    Put16(f, 30, Sum(f, 0, 15));
    return f;
}

inline void FixHeaderChecksum(Bytes& f) {
    Put16(f, 30, 0);
    Put16(f, 30, Sum(f, 0, 15));
}

// Appends a record; its checksum counts floor(len / 2) words, as a card's does.
inline void AddRecord(Bytes& f, uint16_t code, const Bytes& data) {
    const size_t at = f.size();
    f.resize(at + 8 + data.size(), 0);
    Put16(f, at, code);
    Put16(f, at + 2, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), f.begin() + static_cast<long>(at + 8));
    Put16(f, at + 6, Sum(f, at + 8, data.size() / 2));
}

struct StatusFields {
    int32_t ports = 4;
    uint32_t info[3] = {0x11, 0x22, 0x33};
    uint16_t stopBits = 1;
    uint16_t dataBits = 8;
    uint16_t parity = 0;
    uint32_t baud = 9600;
    uint32_t interval = 10;
    uint32_t sendStatus[6] = {0, 0, 0, 0, 0, 0};
    uint32_t tag[2] = {0xAAAA0001, 0xBBBB0002};
};

// CardStatus data (168 bytes); port k gets baud + k and interval + k.
inline Bytes StatusData(const StatusFields& s) {
    Bytes d(168, 0);
    Put32(d, 0, static_cast<uint32_t>(s.ports));
    Put32(d, 4, s.info[0]);
    Put32(d, 8, s.info[1]);
    Put32(d, 12, s.info[2]);
    for (int k = 0; k < 6; ++k) {
        Put16(d, 28 + 2 * k, s.stopBits);
        Put16(d, 40 + 2 * k, s.dataBits);
        Put16(d, 52 + 2 * k, s.parity);
        Put32(d, 64 + 4 * k, s.baud + static_cast<uint32_t>(k));
        Put32(d, 88 + 4 * k, s.interval + static_cast<uint32_t>(k));
        Put32(d, 136 + 4 * k, s.sendStatus[k]);
    }
    Put32(d, 160, s.tag[0]);
    Put32(d, 164, s.tag[1]);
    return d;
}

inline Bytes StatusFrame(const Mac& src, const StatusFields& s, uint16_t kind = 0) {
    Bytes f = Header(src, kind, 1);
    AddRecord(f, 0, StatusData(s));
    return f;
}

inline Bytes PortDataRecord(int16_t port, const Bytes& payload) {
    // Sized once and copied into: GCC 12 at -O3 takes a grown vector's move
    // for an overflow (a false -Warray-bounds).
    Bytes d(4 + payload.size(), 0);
    Put16(d, 0, static_cast<uint16_t>(port));
    Put16(d, 2, static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), d.begin() + 4);
    return d;
}

} // namespace cardlinktest
