// SPDX-License-Identifier: MIT
// The rates termios names with a B constant. Include it after the termios
// header the unit uses, <termios.h> or <asm/termbits.h> (termios2 needs the
// kernel's, which clashes with glibc's): the table takes the constants from
// there, so both kinds of unit share one table.
#pragma once

#ifndef B4000000
#error "include <termios.h> or <asm/termbits.h> before baud_rates.h"
#endif

#include <cstdint>
#include <optional>

namespace serialline {

struct StandardRate {
    uint32_t baud;
    unsigned code; // the B constant
};

inline constexpr StandardRate kStandardRates[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

// The B constant of a rate; none for a rate without one.
constexpr std::optional<unsigned> CodeOfBaud(uint32_t baud) {
    for (const StandardRate& r : kStandardRates) {
        if (r.baud == baud) {
            return r.code;
        }
    }
    return std::nullopt;
}

// The rate of a B constant; none for another code (BOTHER among them).
constexpr std::optional<uint32_t> BaudOfCode(unsigned code) {
    for (const StandardRate& r : kStandardRates) {
        if (r.code == code) {
            return r.baud;
        }
    }
    return std::nullopt;
}

} // namespace serialline
