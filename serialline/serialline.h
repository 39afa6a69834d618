// SPDX-License-Identifier: MIT
// A serial line's settings as the card programs hold them (cardsim, the
// daemon and their pseudo-terminals): rate, parity, data and stop bits, and
// how long the line takes for one character. Header only and libc only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serialline {

// The numbers are the card's parity codes (the parity of SetPort and of the
// card's parameter table).
enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2 };

// The parity of a card's code 0..2; none for another code.
constexpr std::optional<Parity> ParityOfCode(unsigned code) {
    return code <= 2 ? std::optional<Parity>(static_cast<Parity>(code)) : std::nullopt;
}

constexpr unsigned CodeOf(Parity p) {
    return static_cast<unsigned>(p);
}

// "none", "odd" or "even", as a configuration file or a command line writes it.
constexpr std::optional<Parity> ParseParity(std::string_view word) {
    if (word == "none") {
        return Parity::None;
    }
    if (word == "odd") {
        return Parity::Odd;
    }
    if (word == "even") {
        return Parity::Even;
    }
    return std::nullopt;
}

constexpr const char* ParityName(Parity p) {
    return p == Parity::Odd ? "odd" : p == Parity::Even ? "even" : "none";
}

// 'N', 'O' or 'E', as in "9600 8E2".
constexpr char ParityLetter(Parity p) {
    return p == Parity::Odd ? 'O' : p == Parity::Even ? 'E' : 'N';
}

struct Line {
    uint32_t baud = 115200; // 0: hung up (B0)
    Parity parity = Parity::None;
    int dataBits = 8;
    int stopBits = 1;

    bool operator==(const Line&) const = default;
};

// A character's length on the line: start bit, data bits, parity bit, stop bits.
constexpr unsigned BitsPerChar(const Line& l) {
    return 1 + static_cast<unsigned>(l.dataBits) + (l.parity != Parity::None ? 1 : 0) +
           static_cast<unsigned>(l.stopBits);
}

// How long the line takes for one character. Rounded up, so a count of line
// time is never short; a hung-up line counts as 1 baud.
constexpr std::chrono::nanoseconds CharTime(const Line& l) {
    const uint64_t bits = BitsPerChar(l);
    const uint64_t baud = l.baud > 0 ? l.baud : 1;
    return std::chrono::nanoseconds((bits * 1000000000ULL + baud - 1) / baud);
}

// "9600 8E2".
inline std::string LineText(const Line& l) {
    return std::to_string(l.baud) + " " + std::to_string(l.dataBits) + ParityLetter(l.parity) +
           std::to_string(l.stopBits);
}

} // namespace serialline
