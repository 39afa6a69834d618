// SPDX-License-Identifier: MIT
#include "pty.h"

#include "process.h"

// termios2 from the kernel's header; glibc's <termios.h> would clash with it.
#include <asm/termbits.h>

#include "baud_rates.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace ptylink {

namespace {

// Puts serial settings on a terminal and reads them back through termios2 ioctls, and opens a
// pseudo-terminal pair with its slave in raw mode. SetLine and GetLine translate between Line and
// c_cflag bits, and kSizes maps data bits 5 to 8 to their CSIZE codes by index. Master and Slave
// hold -1 until Open has opened them, and the destructor closes whatever Open opened, even when
// Open failed partway.
constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8}; // 5 to 8 data bits

} // namespace

bool SetLine(int fd, const Line& l, std::string* why) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        *why = Errno("TCGETS2");
        return false;
    }
    // Every field about to be set is cleared first, including the input-speed field (CBAUD shifted
    // 16 up), so bits from earlier settings never mix with the new ones.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CBAUD | (CBAUD << 16));
    t.c_cflag |= CLOCAL | CREAD;
    // dataBits 7 gives kSizes[2], CS7; any value outside 5 to 7, 8 included, gives CS8.
    t.c_cflag |= l.dataBits >= 5 && l.dataBits <= 7 ? kSizes[l.dataBits - 5] : CS8;
    if (l.stopBits == 2) {
        t.c_cflag |= CSTOPB;
    }
    if (l.parity == Parity::Odd) {
        t.c_cflag |= PARENB | PARODD;
    } else if (l.parity == Parity::Even) {
        t.c_cflag |= PARENB;
    }
    // A rate with a B code, such as 9600, goes in as that code; any other gives BOTHER, which
    // makes the kernel take c_ospeed.
    t.c_cflag |= serialline::CodeOfBaud(l.baud).value_or(BOTHER);
    // Input speed follows output speed (its field in c_cflag stays 0).
    t.c_ispeed = l.baud;
    t.c_ospeed = l.baud;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        *why = Errno("TCSETS2");
        return false;
    }
    return true;
}

bool GetLine(int fd, Line* out) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    Line l;
    const unsigned code = t.c_cflag & CBAUD;
    // A code with no standard rate, such as BOTHER, falls back to c_ospeed.
    l.baud = serialline::BaudOfCode(code).value_or(t.c_ospeed);
    // CSIZE can hold only these four codes, so the search always finds one: CS7 sits at index 2
    // and gives 7.
    const unsigned* size = std::find(std::begin(kSizes), std::end(kSizes), t.c_cflag & CSIZE);
    l.dataBits = 5 + static_cast<int>(size - std::begin(kSizes));
    l.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    // PARODD is tested first, so it reads as odd even with PARENB cleared.
    l.parity = (t.c_cflag & PARODD) != 0   ? Parity::Odd
               : (t.c_cflag & PARENB) != 0 ? Parity::Even
                                           : Parity::None;
    *out = l;
    return true;
}

Pty::~Pty() {
    if (m_slave >= 0) {
        close(m_slave);
    }
    if (m_master >= 0) {
        close(m_master);
    }
}

bool Pty::Open(std::string* why) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The slave cannot be opened until grantpt and unlockpt have run; on any failure a descriptor
    // already opened stays in its member for the destructor.
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        *why = Errno("cannot open a pseudo-terminal");
        return false;
    }
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        *why = Errno("ptsname");
        return false;
    }
    m_slavePath = name;
    // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        *why = Errno("cannot open " + m_slavePath);
        return false;
    }
    // Raw line: no echo back to the far end, no CR/LF rewriting of data.
    struct termios2 t {};
    if (ioctl(m_slave, TCGETS2, &t) != 0) {
        *why = Errno("TCGETS2");
        return false;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // A read returns as soon as one byte is there, with no inter-byte timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(m_slave, TCSETS2, &t) != 0) {
        *why = Errno("TCSETS2");
        return false;
    }
    return true;
}

} // namespace ptylink
