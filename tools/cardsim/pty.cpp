/*
 * Opens a pseudo-terminal pair and sets its slave side to raw mode through the kernel's termios2
 * ioctls. Both descriptors stay in the Pty until its destructor closes them, including any opened
 * before a failure in Open, so a failed Open leaves nothing to close by hand.
 */
#include "pty.h"

// termios2 from the kernel's header; glibc's <termios.h> would clash with it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ptyline {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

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
    // The slave cannot be opened until grantpt and unlockpt have succeeded.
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
    // A blocking read of the slave returns as soon as one byte is there, with no inter-byte timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(m_slave, TCSETS2, &t) != 0) {
        *why = Errno("TCSETS2");
        return false;
    }
    return true;
}

} // namespace ptyline
