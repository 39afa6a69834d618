/*
 * Keeps a bounded receive queue of bytes and sets the serial line settings of a pty through the
 * kernel's termios2 ioctls. RxBuffer::Push adds bytes only while there is room and counts the
 * overflow as dropped, and Pop hands them back from the front in arrival order. ApplyLineSettings
 * reads the current termios2, clears the size, stop, parity and speed bits, rebuilds them from a
 * LineSettings and writes the result back. OpenLine chains opening a Pty with applying default
 * settings to its master.
 */
#include "uart.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cardsim {

size_t RxBuffer::Push(const uint8_t* p, size_t n) {
    // The min keeps the subtraction from wrapping when more than m_capacity bytes are held. For
    // example, with capacity 8, 5 bytes held and 6 pushed, room is 3, kept is 3 and m_dropped
    // grows by 3.
    const size_t room = m_capacity - std::min(m_capacity, m_bytes.size());
    const size_t kept = std::min(room, n);
    m_bytes.insert(m_bytes.end(), p, p + kept);
    m_dropped += n - kept;
    return kept;
}

std::vector<uint8_t> RxBuffer::Pop(size_t max) {
    // Asking for more than is held returns what there is, and an empty buffer gives an empty
    // vector.
    const size_t n = std::min(max, m_bytes.size());
    std::vector<uint8_t> out(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

namespace {

struct Rate {
    uint32_t baud;
    unsigned code;
};

constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

} // namespace

bool ApplyLineSettings(int fd, const LineSettings& s, std::string* why) {
    // <asm/termbits.h> gives termios2; glibc's termios would clash, so this
    // file talks to the kernel only through ioctl.
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        *why = std::string("TCGETS2: ") + std::strerror(errno);
        return false;
    }
    // CBAUD << 16 is the input speed code, so both the output and input speeds are cleared before
    // a new one is set.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CBAUD | (CBAUD << 16));
    // CLOCAL ignores modem control lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    switch (s.dataBits) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    // Any dataBits other than 5, 6 or 7, including 0 or 9, becomes 8 data bits.
    default:
        t.c_cflag |= CS8;
        break;
    }
    if (s.stopBits == 2) {
        t.c_cflag |= CSTOPB;
    }
    // Parity 1 is odd, 2 is even, and any other value leaves parity off; stopBits other than 2
    // gives one stop bit.
    if (s.parity == 1) {
        t.c_cflag |= PARENB | PARODD;
    } else if (s.parity == 2) {
        t.c_cflag |= PARENB;
    }
    const Rate* std = std::find_if(std::begin(kRates), std::end(kRates),
                                   [&](const Rate& r) { return r.baud == s.baud; });
    // A rate in kRates uses its standard code; any other rate, such as 250000, uses BOTHER, which
    // makes the kernel take the number in c_ospeed.
    if (std != std::end(kRates)) {
        t.c_cflag |= std->code;
    } else {
        t.c_cflag |= BOTHER;
    }
    // Input speed follows output speed (its field stays 0).
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        *why = std::string("TCSETS2: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool OpenLine(Pty& pty, std::string* why) {
    // The settings are applied only if Open succeeds, and why holds the message of whichever step
    // failed.
    return pty.Open(why) && ApplyLineSettings(pty.Master(), LineSettings{}, why);
}

} // namespace cardsim
