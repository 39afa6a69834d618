// The line settings a program sets on its end of a pty, as the card takes
// them, and the pty of one card port.
#pragma once

#include "pty.h"

#include <cstdint>
#include <string>

namespace ttyd {

struct Line {
    uint32_t baud = 115200; // 0: the program hung up the line (B0)
    int parity = 0;         // 0 none, 1 odd, 2 even
    int dataBits = 8;
    int stopBits = 1;

    bool operator==(const Line&) const = default;
};

std::string LineText(const Line& l); // "9600 8E2"

// Reads the settings of a pty (the master answers with its slave's termios).
bool ReadLine(int fd, Line* out);

// Opens the pty of a card port: raw, at `line`, and with gid >= 0 given to
// that group with read and write; otherwise only the daemon's user may open
// it.
bool OpenPortPty(ptyline::Pty* pty, const Line& line, int gid, std::string* why);

} // namespace ttyd
