// SPDX-License-Identifier: MIT
// Little-endian fields at fixed offsets of a frame; frames are never cast to
// structs. Readers and writers are bounded: a field that reaches past the end
// reads as zero or is not written, and marks the reader or writer short. A
// decoder reads its fields and checks once, instead of checking a length
// before each field that can drift from the offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lebytes {

using Mac = std::array<uint8_t, 6>;

inline uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(Load16(p)) | (static_cast<uint32_t>(Load16(p + 2)) << 16);
}
inline void Store16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
    Store16(p, v);
    Store16(p + 2, v >> 16);
}

class Reader {
public:
    Reader(const uint8_t* p, size_t n) : m_p(p), m_n(p != nullptr ? n : 0) {}

    uint8_t U8(size_t at) const { return Has(at, 1) ? m_p[at] : 0; }
    uint16_t U16(size_t at) const { return Has(at, 2) ? Load16(m_p + at) : 0; }
    uint32_t U32(size_t at) const { return Has(at, 4) ? Load32(m_p + at) : 0; }
    Mac MacAt(size_t at) const {
        Mac m{};
        if (Has(at, m.size())) {
            for (size_t i = 0; i < m.size(); ++i) {
                m[i] = m_p[at + i];
            }
        }
        return m;
    }
    // The n bytes from at: null when they are not all there.
    const uint8_t* Bytes(size_t at, size_t n) const { return Has(at, n) ? m_p + at : nullptr; }
    // The n bytes from at as a reader of their own; empty when not all there.
    Reader Sub(size_t at, size_t n) const { return Has(at, n) ? Reader(m_p + at, n) : Reader(); }

    size_t Size() const { return m_n; }
    bool Short() const { return m_short; }

private:
    Reader() : m_p(nullptr), m_n(0), m_short(true) {}
    bool Has(size_t at, size_t width) const {
        if (at <= m_n && width <= m_n - at) {
            return true;
        }
        m_short = true;
        return false;
    }
    const uint8_t* m_p;
    size_t m_n;
    mutable bool m_short = false;
};

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& frame) : m_f(frame) {}

    void U8(size_t at, uint8_t v) {
        if (Has(at, 1)) {
            m_f[at] = v;
        }
    }
    void U16(size_t at, uint32_t v) {
        if (Has(at, 2)) {
            Store16(&m_f[at], v);
        }
    }
    void U32(size_t at, uint32_t v) {
        if (Has(at, 4)) {
            Store32(&m_f[at], v);
        }
    }
    void Bytes(size_t at, const uint8_t* p, size_t n) {
        if (n > 0 && Has(at, n)) {
            for (size_t i = 0; i < n; ++i) {
                m_f[at + i] = p[i];
            }
        }
    }
    void MacAt(size_t at, const Mac& m) { Bytes(at, m.data(), m.size()); }

    bool Short() const { return m_short; }

private:
    bool Has(size_t at, size_t width) {
        if (at <= m_f.size() && width <= m_f.size() - at) {
            return true;
        }
        m_short = true;
        return false;
    }
    std::vector<uint8_t>& m_f;
    bool m_short = false;
};

} // namespace lebytes
