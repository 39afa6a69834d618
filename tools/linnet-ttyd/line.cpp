/*
 * Converts between Line values and termios2 settings on a pty, formats a Line as text, and opens
 * the pty of a card port. SetLine builds the control flags and speed from a Line. OpenPortPty
 * opens the pty, restricts who may open the slave, then reads, changes with SetLine and writes
 * back the slave's termios2. ReadLine maps the flags and speed code back into a Line through the
 * same rate table. Both directions rely on that table, so a rate added to it is both set and read
 * by its standard code.
 */
#include "line.h"

// termios2 for arbitrary rates; glibc's <termios.h> would clash, so this file
// talks to the kernel through ioctl only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace ttyd {

namespace {

struct Rate {
    uint32_t baud;
    unsigned code;
};

// The {0, B0} entry lets baud 0 set the hang-up code, and lets a line read back with B0 report 0.
constexpr Rate kRates[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},        {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},        {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

// Reads errno when called, so it must run before any other call can overwrite it.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void SetLine(termios2* t, const Line& l) {
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CBAUD | (CBAUD << 16));
    t->c_cflag |= CLOCAL | CREAD;
    // Any dataBits other than 5, 6 or 7 falls to CS8.
    t->c_cflag |= l.dataBits == 5 ? CS5 : l.dataBits == 6 ? CS6 : l.dataBits == 7 ? CS7 : CS8;
    if (l.stopBits == 2) {
        t->c_cflag |= CSTOPB;
    }
    if (l.parity == 1) {
        t->c_cflag |= PARENB | PARODD;
    } else if (l.parity == 2) {
        t->c_cflag |= PARENB;
    }
    const Rate* r = std::find_if(std::begin(kRates), std::end(kRates),
                                 [&](const Rate& x) { return x.baud == l.baud; });
    // A rate missing from kRates uses BOTHER, so the kernel takes the number in c_ospeed.
    t->c_cflag |= r != std::end(kRates) ? r->code : BOTHER;
    t->c_ispeed = l.baud;
    t->c_ospeed = l.baud;
}

} // namespace

std::string LineText(const Line& l) {
    // For baud 9600, 8 data bits, parity 2 and 2 stop bits this gives "9600 8E2".
    const char parity = l.parity == 1 ? 'O' : l.parity == 2 ? 'E' : 'N';
    return std::to_string(l.baud) + " " + std::to_string(l.dataBits) + parity +
           std::to_string(l.stopBits);
}

bool ReadLine(int fd, Line* out) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    Line l;
    const unsigned code = t.c_cflag & CBAUD;
    // BOTHER means the speed is only in c_ospeed; a code missing from kRates also falls back to
    // c_ospeed.
    if (code == BOTHER) {
        l.baud = t.c_ospeed;
    } else {
        const Rate* r = std::find_if(std::begin(kRates), std::end(kRates),
                                     [&](const Rate& x) { return x.code == code; });
        l.baud = r != std::end(kRates) ? r->baud : t.c_ospeed;
    }
    // Any size other than CS5, CS6 or CS7 reads as 8 data bits.
    switch (t.c_cflag & CSIZE) {
    case CS5:
        l.dataBits = 5;
        break;
    case CS6:
        l.dataBits = 6;
        break;
    case CS7:
        l.dataBits = 7;
        break;
    default:
        l.dataBits = 8;
        break;
    }
    l.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    // The pty driver clears PARENB (and forces CS8) whatever the program
    // asked for, but keeps PARODD: odd parity shows, even parity cannot.
    l.parity = (t.c_cflag & PARODD) ? 1 : (t.c_cflag & PARENB) ? 2 : 0;
    *out = l;
    return true;
}

// On any failure after Open the pty stays open and why names the failing step.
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
        *why = Errno("cannot set the owner of " + pty->SlavePath());
        return false;
    }
    // The current termios2 is read first so that any flags SetLine leaves alone keep their values.
    termios2 t{};
    if (ioctl(slave, TCGETS2, &t) != 0) {
        *why = Errno("TCGETS2");
        return false;
    }
    SetLine(&t, line);
    if (ioctl(slave, TCSETS2, &t) != 0) {
        *why = Errno("TCSETS2");
        return false;
    }
    return true;
}

} // namespace ttyd
