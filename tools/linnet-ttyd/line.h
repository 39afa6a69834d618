// The line settings a program sets on its end of a pty, as the card takes
// them, and a pty pair opened for one card port.
#pragma once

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

// A pty whose slave stays open here, so the master never sees a hang-up when
// a program closes the line and the settings a program made stay in force.
class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Opens a non-blocking master with a raw slave at `line`. With gid >= 0
    // the slave is given to that group with read and write; otherwise only
    // the daemon's user may open it.
    bool Open(const Line& line, int gid, std::string* why);
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

} // namespace ttyd
