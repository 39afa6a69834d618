// SPDX-License-Identifier: MIT
// cardsim's command line.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cardsim {

struct Options {
    std::string interface;
    int cards = 1;
    Mac macBase{0x02, 0xca, 0xdd, 0x15, 0x00, 0x00};
    std::vector<int> ports{6}; // last value repeats
    int statusIntervalMs = 500;
    uint32_t info[3] = {0, 0, 0};
    uint32_t tag[2] = {0, 0};
    int cardId = 0;
    uint32_t serialHigh = 0x0000CA5D;
    uint32_t serialLow = 0x00000001;
    uint32_t date = 0x20240101; // read as YYYYMMDD in hexadecimal digits
    uint16_t cardVersion = 0x0102;
    uint16_t type = 0x5A06;
    std::string ptyDir; // empty: the default for the interface
    std::string readyFile;
    size_t uartBuffer = 4096;
    size_t txBuffer = 4096; // each UART's transmit buffer, as on the card
    bool lineTiming = true; // UARTs send at their line rate, not as fast as the pty takes
    int loseReplies = 0;    // every Nth stand-in reply is not sent (0: none)
    bool verbose = false;

    int PortsOf(int card) const;
    Mac MacOf(int card) const;
};

enum class ParseStatus { Run, Help, Version, Error };

// On Error, *error holds a message for the user.
ParseStatus ParseOptions(int argc, char** argv, Options* out, std::string* error);
const char* UsageText();
// The default publication directory for an interface.
std::string DefaultPtyDir(const std::string& interface);

} // namespace cardsim
