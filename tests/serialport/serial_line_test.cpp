// SPDX-License-Identifier: MIT
// Line settings: the termios the port gets for each choice, and proof that
// the device is handed exactly that. A pseudo-terminal reads back without
// parity whatever it was given, so the calls to tcsetattr are recorded here
// on their way to the C library.
#include "SerialPort.h"
#include "pty_pair.h"

#include "platform/MessageReporter.h"
#include "platform/SerialPortList.h"
#include "platform/TtyPort.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_recordLock;
std::vector<std::pair<int, termios>> g_handed; // fd and what it was given

std::vector<std::pair<int, termios>> Handed() {
    std::lock_guard<std::mutex> hold(g_recordLock);
    return g_handed;
}

void ForgetHanded() {
    std::lock_guard<std::mutex> hold(g_recordLock);
    g_handed.clear();
}

} // namespace

// Every tcsetattr of this program, the port layer's included, passes here.
extern "C" int tcsetattr(int fd, int action, const termios* t) {
    using Real = int (*)(int, int, const termios*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    {
        std::lock_guard<std::mutex> hold(g_recordLock);
        g_handed.emplace_back(fd, *t);
    }
    return real(fd, action, t);
}

namespace {

bool SameTermios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// A tty as a program might leave it: cooked, echoing, with flow control.
termios Cooked() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS7 | PARENB | CRTSCTS | HUPCL;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

} // namespace

TEST(LineTermios, EachChoiceGivesItsFlagsOnARawLine) {
    struct Case {
        uint32_t baud;
        uint8_t parity;
        uint8_t stopBits;
        speed_t speed;
        tcflag_t parityFlags;
        bool twoStopBits;
    };
    const Case cases[] = {
        {9600, plat::kParityNone, plat::kStopBitsOne, B9600, 0, false},
        {19200, plat::kParityOdd, plat::kStopBitsOne, B19200, PARENB | PARODD, false},
        {38400, plat::kParityEven, plat::kStopBitsTwo, B38400, PARENB, true},
        {57600, plat::kParityMark, plat::kStopBitsOne, B57600, PARENB | PARODD | CMSPAR, false},
        {115200, plat::kParitySpace, plat::kStopBitsTwo, B115200, PARENB | CMSPAR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " parity " << int(c.parity));
        plat::LineSettings s;
        s.baudRate = c.baud;
        s.byteSize = 8;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        s.current = Cooked();
        termios t{};
        ASSERT_EQ(plat::MakeLineTermios(s, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        // No flow control of either kind.
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
        // Raw: bytes pass unchanged, one read per byte as it comes.
        EXPECT_EQ(t.c_iflag & (ICRNL | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parityFlags != 0);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        // What the settings do not cover stays as it was.
        EXPECT_NE(t.c_cflag & HUPCL, 0u);
    }
}

TEST(LineTermios, ChoicesTermiosCannotExpressAreRefused) {
    struct Case {
        const char* name;
        uint32_t baud;
        uint8_t byteSize;
        uint8_t parity;
        uint8_t stopBits;
    };
    const Case cases[] = {
        {"one and a half stop bits", 9600, 8, plat::kParityNone, plat::kStopBitsOneAndHalf},
        {"unknown parity", 9600, 8, 5, plat::kStopBitsOne},
        {"unknown rate", 12345, 8, plat::kParityNone, plat::kStopBitsOne},
        {"nine data bits", 9600, 9, plat::kParityNone, plat::kStopBitsOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::LineSettings s;
        s.baudRate = c.baud;
        s.byteSize = c.byteSize;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        termios t{};
        EXPECT_EQ(plat::MakeLineTermios(s, &t), EINVAL);
    }
}

// The engine opens the port with the operator's choice, and the device is
// handed exactly the termios built for it.
TEST(LineTermios, TheDeviceIsHandedExactlyTheBuiltSettings) {
    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped(reporter);
    struct Case {
        uint8_t parity;
        uint8_t stopBits;
    };
    const Case cases[] = {
        {plat::kParityNone, plat::kStopBitsOne},
        {plat::kParityOdd, plat::kStopBitsTwo},
        {plat::kParityEven, plat::kStopBitsOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "parity " << int(c.parity));
        // The slave stays open, as a program holding the line would.
        testsupport::PtyPair pty(testsupport::PtyPair::Slave::Keep);
        ASSERT_FALSE(pty.path.empty());
        CSerialPort port;
        ForgetHanded();
        ASSERT_TRUE(port.OpenPort(plat::WindowHandle(), plat::PortNumberForPath(pty.path), 19200,
                                  c.parity, c.stopBits));
        const auto handed = Handed();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].first, port.m_hPort.load());
        termios expected{};
        ASSERT_EQ(plat::MakeLineTermios(port.m_lineSettings, &expected), 0);
        EXPECT_TRUE(SameTermios(handed[0].second, expected));
        const tcflag_t parity = handed[0].second.c_cflag & (PARENB | PARODD);
        EXPECT_EQ(parity, c.parity == plat::kParityNone  ? 0u
                          : c.parity == plat::kParityOdd ? tcflag_t(PARENB | PARODD)
                                                         : tcflag_t(PARENB));
        EXPECT_EQ((handed[0].second.c_cflag & CSTOPB) != 0, c.stopBits == plat::kStopBitsTwo);
        EXPECT_EQ(cfgetospeed(&handed[0].second), static_cast<speed_t>(B19200));
    }
    EXPECT_TRUE(reporter.Calls().empty());
}
