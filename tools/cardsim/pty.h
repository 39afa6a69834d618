// A pseudo-terminal that serves as a serial line for other programs: the
// master is ours, the slave path is what a serial program opens.
#pragma once

#include <string>

namespace ptyline {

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

} // namespace ptyline
