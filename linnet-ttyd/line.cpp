// SPDX-License-Identifier: MIT
#include "line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ttyd {

std::string LineText(const Line& l) {
    const char parity = l.parity == 1 ? 'O' : l.parity == 2 ? 'E' : 'N';
    return std::to_string(l.baud) + " " + std::to_string(l.dataBits) + parity +
           std::to_string(l.stopBits);
}

bool OpenPortPty(ptyline::Pty* pty, const Line& line, int gid, std::string* why) {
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
    return ptyline::SetLine(slave, line, why);
}

} // namespace ttyd
