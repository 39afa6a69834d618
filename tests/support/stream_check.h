// SPDX-License-Identifier: MIT
// Random byte streams and the check that what arrived is what was sent,
// except for whole stretches that the design allows to be lost (a purge
// before each write, a full card UART buffer). Every kept byte must be in
// its place: a corrupted, repeated or reordered byte fails the match.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace reliability {

using Bytes = std::vector<std::uint8_t>;

// A size from the environment (whole runs by hand), else the CI default.
inline std::size_t SizeFromEnv(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    const long long parsed = std::atoll(value);
    return parsed > 0 ? static_cast<std::size_t>(parsed) : fallback;
}

// Pseudo-random bytes that hold every value 0 to 255 at least once.
inline Bytes RandomStream(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::mt19937 gen(seed);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(gen() >> 24);
    }
    for (std::size_t v = 0; v < 256 && v < size; ++v) {
        out[(v * 7919u) % size] = static_cast<std::uint8_t>(v);
    }
    return out;
}

struct GapReport {
    bool ok = false;
    std::size_t gaps = 0;       // stretches missing
    std::size_t lost = 0;       // bytes in them, including any missing tail
    std::size_t failAt = 0;     // offset in `got` where nothing matched
    std::size_t expectedAt = 0; // offset in `sent` reached by then
    std::string Describe() const {
        return ok ? "ok, " + std::to_string(gaps) + " gaps, " + std::to_string(lost) + " bytes lost"
                  : "received byte " + std::to_string(failAt) + " is not in its place";
    }
};

// `got` must be `sent` with whole stretches cut out. After a mismatch the
// next kWindow received bytes must match somewhere further on in `sent`, so
// a single wrong byte cannot be explained away by a gap (with random data
// the chance is 2^-64). A stretch kept between two gaps may be shorter than
// the window; it is taken only whole (the byte after it is not the next one
// sent) and only where the bytes after it are found further on, which a
// wrong byte does not allow.
inline GapReport MatchWithGaps(const Bytes& sent, const Bytes& got) {
    constexpr std::size_t kWindow = 8;
    GapReport r;
    std::size_t p = 0;
    for (std::size_t j = 0; j < got.size(); ++j) {
        if (p < sent.size() && sent[p] == got[j]) {
            ++p;
            continue;
        }
        const auto from = sent.begin() + static_cast<std::ptrdiff_t>(std::min(p + 1, sent.size()));
        const auto at = got.begin() + static_cast<std::ptrdiff_t>(j);
        std::size_t q = sent.size();
        const std::size_t window = std::min(kWindow, got.size() - j);
        if (auto it = std::search(from, sent.end(), at, at + static_cast<std::ptrdiff_t>(window));
            it != sent.end()) {
            q = static_cast<std::size_t>(it - sent.begin());
        } else {
            for (std::size_t w = window - 1; w >= 1 && q == sent.size(); --w) {
                for (auto hit =
                         std::search(from, sent.end(), at, at + static_cast<std::ptrdiff_t>(w));
                     hit != sent.end(); hit = std::search(hit + 1, sent.end(), at,
                                                          at + static_cast<std::ptrdiff_t>(w))) {
                    const auto start = static_cast<std::size_t>(hit - sent.begin());
                    // Whole, and what follows it is found further on.
                    const std::size_t next = j + w;
                    const std::size_t ahead = std::min(kWindow, got.size() - next);
                    if (start + w < sent.size() && sent[start + w] != got[next] &&
                        std::search(sent.begin() + static_cast<std::ptrdiff_t>(start + w),
                                    sent.end(), got.begin() + static_cast<std::ptrdiff_t>(next),
                                    got.begin() + static_cast<std::ptrdiff_t>(next + ahead)) !=
                            sent.end()) {
                        q = start;
                        break;
                    }
                }
            }
        }
        if (q == sent.size()) {
            r.failAt = j;
            r.expectedAt = p;
            return r;
        }
        ++r.gaps;
        r.lost += q - p;
        p = q + 1;
    }
    r.lost += sent.size() - p;
    r.ok = true;
    return r;
}

} // namespace reliability
