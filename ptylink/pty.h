// SPDX-License-Identifier: MIT
// A pseudo-terminal that serves as a serial line for other programs: the
// master is ours, the slave path is what a serial program opens.
#pragma once

#include "serialline.h"

#include <cstdint>
#include <string>

namespace ptylink {

using serialline::Line;
using serialline::Parity;

// Puts the settings on a terminal; on a pty master they reach its slave.
// Standard rates go in as their B constants, so every reader of the termios
// sees them; others as an arbitrary rate through termios2.
bool SetLine(int fd, const Line& l, std::string* why);
// Reads a terminal's settings. The pty driver forces 8 data bits and clears
// PARENB on every change but keeps PARODD: odd parity shows, even cannot.
bool GetLine(int fd, Line* out);

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Opens a non-blocking master with its slave in raw mode (no echo, no
    // CR/LF rewriting, no signals). The slave stays open here, so the master
    // never sees a hang-up when a program closes the line and the settings a
    // program made stay in force. Returns false with *why on failure.
    bool Open(std::string* why);
    int Master() const { return m_master; }
    // Our own descriptor of the slave, e.g. to change its owner or mode.
    int Slave() const { return m_slave; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

} // namespace ptylink
