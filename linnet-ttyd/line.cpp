// SPDX-License-Identifier: MIT
#include "line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ttyd {

bool OpenPortPty(ptylink::Pty* pty, const Line& line, int gid, std::string* why) {
    if (!pty->Open(why)) {
        return false;
    }
    const int slave = pty->Slave();
    // grantpt leaves group tty with write (for write(1) and wall); a serial
    // line is the daemon's or its group's alone.
    if (gid >= 0 ? (fchown(slave, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 ||
                    fchmod(slave, 0660) != 0)
                 : fchmod(slave, 0600) != 0) {
        *why = "cannot set the owner of " + pty->SlavePath() + ": " + std::strerror(errno);
        return false;
    }
    // The daemon's own end of the line only ever takes what a program left
    // unread, without waiting.
    const int on = 1;
    if (fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK) != 0 ||
        ioctl(pty->Master(), TIOCPKT, &on) != 0) {
        *why = "cannot set up " + pty->SlavePath() + ": " + std::strerror(errno);
        return false;
    }
    if (!ptylink::SetLine(slave, line, why)) {
        return false;
    }
    SettleReporting(*pty);
    // The reports of our own setting up are not the program's.
    uint8_t status[64];
    while (read(pty->Master(), status, sizeof status) > 0) {
    }
    return true;
}

bool WantsLineDiscipline(const termios& t) {
    // What makes the kernel's n_tty leave its raw path for input.
    constexpr tcflag_t kInput = ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK;
    constexpr tcflag_t kLocal = ICANON | ISIG | ECHO;
    return (t.c_iflag & kInput) != 0 || (t.c_lflag & kLocal) != 0;
}

bool WantsReports(const ptylink::Pty& pty) {
    termios t{};
    return tcgetattr(pty.Slave(), &t) == 0 && !WantsLineDiscipline(t);
}

bool SettleReporting(const ptylink::Pty& pty) {
    termios t{};
    if (tcgetattr(pty.Slave(), &t) != 0) {
        return false;
    }
    const bool report = !WantsLineDiscipline(t);
    if (report == ((t.c_lflag & EXTPROC) != 0)) {
        return report;
    }
    t.c_lflag = report ? t.c_lflag | EXTPROC : t.c_lflag & ~static_cast<tcflag_t>(EXTPROC);
    if (tcsetattr(pty.Slave(), TCSANOW, &t) != 0) {
        return !report;
    }
    return report;
}

} // namespace ttyd
