// SPDX-License-Identifier: MIT
#include "platform/TtyPort.h"

#include "baud_rates.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace plat {
namespace {

bool IsPseudoTerminal(int fd) {
    struct stat st {};
    // Unix98 pty slaves use majors 136 to 143.
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

} // namespace

speed_t SpeedForBaud(uint32_t baudRate) {
    return serialline::CodeOfBaud(baudRate).value_or(0);
}

uint32_t BaudForSpeed(speed_t speed) {
    return serialline::BaudOfCode(speed).value_or(0);
}

std::string ErrorText(int error) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    if (text == nullptr) {
        return "error " + std::to_string(error);
    }
    std::string local(text);
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0 ||
        std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        return local;
    }
    // The locale's messages in another character set: hand on UTF-8.
    iconv_t cd = iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return local;
    }
    std::string out(local.size() * 4 + 4, '\0');
    char* in = local.data();
    size_t inLeft = local.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) {
        return local;
    }
    out.resize(out.size() - outLeft);
    return out;
}

// --- Event -------------------------------------------------------------------

Event::~Event() {
    Close();
}

int Event::Create() {
    if (m_fd >= 0) {
        return 0;
    }
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_fd >= 0 ? 0 : errno;
}

void Event::Set() {
    if (m_fd < 0) {
        return;
    }
    const uint64_t one = 1;
    // A full counter (EAGAIN) is still signalled, which is all that matters.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset() {
    if (m_fd < 0) {
        return;
    }
    uint64_t value = 0;
    while (read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool Event::IsSet() const {
    if (m_fd < 0) {
        return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void Event::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

WaitResult WaitForWork(const Event& stop, int portFd, const Event& send, int* error) {
    pollfd fds[3] = {
        {stop.Fd(), POLLIN, 0},
        {portFd, POLLIN, 0}, // a negative fd is left out by poll
        {send.Fd(), POLLIN, 0},
    };
    for (;;) {
        const int n = poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error != nullptr) {
                *error = errno;
            }
            return WaitResult::Failed;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return WaitResult::Stop;
        }
        if (portFd >= 0 && fds[1].revents != 0) {
            // POLLHUP, POLLERR and POLLNVAL stay raised: the caller must stop
            // watching the port after a hang-up or it would spin.
            if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return WaitResult::PortHangup;
            }
            return WaitResult::Port;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            return WaitResult::Send;
        }
    }
}

// --- Line settings ------------------------------------------------------------

namespace {

bool SizeFlag(uint8_t byteSize, tcflag_t* flag) {
    switch (byteSize) {
    case 5:
        *flag = CS5;
        return true;
    case 6:
        *flag = CS6;
        return true;
    case 7:
        *flag = CS7;
        return true;
    case 8:
        *flag = CS8;
        return true;
    default:
        return false;
    }
}

bool ParityFlags(uint8_t parity, tcflag_t* flags) {
    switch (parity) {
    case kParityNone:
        *flags = 0;
        return true;
    case kParityOdd:
        *flags = PARENB | PARODD;
        return true;
    case kParityEven:
        *flags = PARENB;
        return true;
    case kParityMark:
        *flags = PARENB | PARODD | CMSPAR;
        return true;
    case kParitySpace:
        *flags = PARENB | CMSPAR;
        return true;
    default:
        return false;
    }
}

bool StopBitsFlag(uint8_t stopBits, tcflag_t* flag) {
    switch (stopBits) {
    case kStopBitsOne:
        *flag = 0;
        return true;
    case kStopBitsTwo:
        *flag = CSTOPB;
        return true;
    default:
        // termios has no one and a half stop bits.
        return false;
    }
}

} // namespace

int MakeLineTermios(const LineSettings& settings, termios* out) {
    const speed_t speed = SpeedForBaud(settings.baudRate);
    tcflag_t size = 0;
    tcflag_t parity = 0;
    tcflag_t stopBits = 0;
    if (speed == 0 || !SizeFlag(settings.byteSize, &size) ||
        !ParityFlags(settings.parity, &parity) || !StopBitsFlag(settings.stopBits, &stopBits)) {
        return EINVAL;
    }
    termios t = settings.current;
    // Binary data must pass untouched; RTS is held asserted rather than used
    // for handshake.
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size | parity | stopBits | CREAD | CLOCAL;
    if (parity != 0) {
        t.c_iflag |= INPCK;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return errno;
    }
    *out = t;
    return 0;
}

// --- TtyPort -----------------------------------------------------------------

TtyPort::~TtyPort() {
    Close();
}

int TtyPort::Open(const std::string& path) {
    Close();
    if (path.empty()) {
        return ENODEV;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        close(fd);
        return ENOTTY;
    }
    // No sharing: a second open by another program fails with EBUSY.
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        const int error = errno;
        close(fd);
        return error;
    }
    m_fd = fd;
    m_timeouts = Timeouts{};
    return 0;
}

void TtyPort::Close() {
    if (m_fd >= 0) {
        ioctl(m_fd, TIOCNXCL);
        close(m_fd);
        m_fd = -1;
    }
}

int TtyPort::SetTimeouts(const Timeouts& timeouts) {
    if (m_fd < 0) {
        return EBADF;
    }
    termios t{};
    if (tcgetattr(m_fd, &t) != 0) {
        return errno;
    }
    m_timeouts = timeouts;
    return 0;
}

int TtyPort::GetLineSettings(LineSettings* settings) const {
    if (m_fd < 0) {
        return EBADF;
    }
    termios t{};
    if (tcgetattr(m_fd, &t) != 0) {
        return errno;
    }
    settings->current = t;
    settings->baudRate = BaudForSpeed(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5:
        settings->byteSize = 5;
        break;
    case CS6:
        settings->byteSize = 6;
        break;
    case CS7:
        settings->byteSize = 7;
        break;
    default:
        settings->byteSize = 8;
        break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        settings->parity = kParityNone;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        settings->parity = (t.c_cflag & PARODD) != 0 ? kParityMark : kParitySpace;
    } else {
        settings->parity = (t.c_cflag & PARODD) != 0 ? kParityOdd : kParityEven;
    }
    settings->stopBits = (t.c_cflag & CSTOPB) != 0 ? kStopBitsTwo : kStopBitsOne;
    int lines = 0;
    settings->rtsAsserted = ioctl(m_fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_RTS) != 0;
    return 0;
}

int TtyPort::SetLineSettings(const LineSettings& settings) {
    if (m_fd < 0) {
        return EBADF;
    }
    termios t{};
    if (const int error = MakeLineTermios(settings, &t); error != 0) {
        return error;
    }
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
        return errno;
    }
    if (const int error = CheckApplied(t); error != 0) {
        return error;
    }
    if (settings.rtsAsserted) {
        int rts = TIOCM_RTS;
        // Pseudo-terminals and some adapters have no modem lines.
        if (ioctl(m_fd, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
            return errno;
        }
    }
    return 0;
}

// tcsetattr succeeds when any one change was taken: read back the ones the
// port needs.
int TtyPort::CheckApplied(const termios& wanted) const {
    termios applied{};
    if (tcgetattr(m_fd, &applied) != 0) {
        return errno;
    }
    // A pseudo-terminal always reads back 8 bits without parity, whatever was
    // asked, since no line exists to frame.
    const tcflag_t checked =
        IsPseudoTerminal(m_fd) ? CSTOPB : (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    if ((applied.c_cflag & checked) != (wanted.c_cflag & checked) ||
        cfgetospeed(&applied) != cfgetospeed(&wanted)) {
        return EINVAL;
    }
    return 0;
}

int TtyPort::Purge() {
    if (m_fd < 0) {
        return EBADF;
    }
    // A pseudo-terminal's output has already reached the far end's input
    // once a write returns; flushing it there would take back bytes that
    // were sent, such as the tail of the previous write.
    const int queues = IsPseudoTerminal(m_fd) ? TCIFLUSH : TCIOFLUSH;
    return tcflush(m_fd, queues) == 0 ? 0 : errno;
}

int TtyPort::BytesWaiting(uint32_t* count) const {
    if (m_fd < 0) {
        return EBADF;
    }
    int n = 0;
    if (ioctl(m_fd, FIONREAD, &n) != 0) {
        return errno;
    }
    *count = n > 0 ? static_cast<uint32_t>(n) : 0;
    return 0;
}

int TtyPort::ReadByte(uint8_t* byte) {
    size_t count = 0;
    return Read(byte, 1, &count);
}

int TtyPort::Read(uint8_t* bytes, size_t capacity, size_t* count) {
    *count = 0;
    if (m_fd < 0) {
        return EBADF;
    }
    for (;;) {
        const ssize_t n = read(m_fd, bytes, capacity);
        if (n > 0) {
            *count = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) {
            // End of file on a tty means it was hung up.
            return ENODEV;
        }
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? EAGAIN : errno;
        }
    }
}

int TtyPort::Write(const uint8_t* data, size_t length, const Event* stop, size_t* written) {
    size_t taken = 0;
    if (written == nullptr) {
        written = &taken;
    }
    *written = 0;
    if (m_fd < 0) {
        return EBADF;
    }
    const auto budget = std::chrono::milliseconds(
        static_cast<uint64_t>(m_timeouts.writeTotalMultiplierMs) * length +
        m_timeouts.writeTotalConstantMs);
    const Deadline deadline = std::chrono::steady_clock::now() + budget;
    if (const int error = WriteAll(data, length, stop, deadline, written); error != 0) {
        return error;
    }
    // Like a finished overlapped write, return once the bytes have left: a
    // later purge must not discard what this write still has queued.
    return WaitUntilSent(stop, deadline);
}

int TtyPort::MillisecondsLeft(Deadline deadline) const {
    if (m_timeouts.writeTotalMultiplierMs == 0 && m_timeouts.writeTotalConstantMs == 0) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

int TtyPort::WriteAll(const uint8_t* data, size_t length, const Event* stop, Deadline deadline,
                      size_t* written) {
    size_t& done = *written;
    while (done < length) {
        const ssize_t n = write(m_fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        // The output queue is full: wait for room, a stop request or the end
        // of the time-out.
        const int waitMs = MillisecondsLeft(deadline);
        if (waitMs == 0) {
            return ETIMEDOUT;
        }
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {stop != nullptr ? stop->Fd() : -1, POLLIN, 0}};
        const int r = poll(fds, 2, waitMs);
        if (r < 0 && errno != EINTR) {
            return errno;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return ECANCELED;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLOUT) == 0) {
            return EIO;
        }
    }
    return 0;
}

// The kernel has no wake-up for an emptied output queue: look every 10 ms.
int TtyPort::WaitUntilSent(const Event* stop, Deadline deadline) {
    for (;;) {
        int queued = 0;
        if (ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            return 0;
        }
        int waitMs = MillisecondsLeft(deadline);
        if (waitMs == 0) {
            return ETIMEDOUT;
        }
        if (waitMs < 0 || waitMs > 10) {
            waitMs = 10;
        }
        pollfd stopFd{stop != nullptr ? stop->Fd() : -1, POLLIN, 0};
        if (poll(&stopFd, 1, waitMs) > 0 && (stopFd.revents & POLLIN) != 0) {
            return ECANCELED;
        }
    }
}

} // namespace plat
