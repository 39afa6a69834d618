// SPDX-License-Identifier: MIT
// A pseudo-terminal as a serial line: raw both ways, line settings on the
// slave's termios and read back as the driver keeps them.
#include "pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

using ptylink::Line;
using ptylink::Parity;
using ptylink::Pty;

namespace {

struct PtyPair {
    Pty pty;
    int slave = -1;
    ~PtyPair() {
        if (slave >= 0) {
            close(slave);
        }
    }
    bool Open() {
        std::string why;
        if (!pty.Open(&why)) {
            ADD_FAILURE() << why;
            return false;
        }
        slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return slave >= 0;
    }
};

std::string ReadSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    std::string out;
    while (poll(&p, 1, 200) > 0) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        p.revents = 0;
        if (poll(&p, 1, 20) <= 0) {
            break;
        }
    }
    return out;
}

} // namespace

TEST(Pty, LineIsRawBothWays) {
    PtyPair p;
    ASSERT_TRUE(p.Open());
    const std::string text = "a\rb\nc\x03\x7f";
    ASSERT_EQ(write(p.pty.Master(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(ReadSome(p.slave), text);
    ASSERT_EQ(write(p.slave, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // No echo of the first write came back: only what the slave wrote.
    EXPECT_EQ(ReadSome(p.pty.Master()), text);
}

TEST(Pty, LineSettingsReachTheSlaveTermios) {
    struct Case {
        Line s;
        speed_t speed;
        bool twoStop;
        bool odd;
    };
    const Case cases[] = {
        {{9600, Parity::Even, 8, 2}, B9600, true, false},
        {{115200, Parity::None, 8, 1}, B115200, false, false},
        {{19200, Parity::Odd, 8, 1}, B19200, false, true},
        {{1200, Parity::None, 7, 2}, B1200, true, false},
    };
    PtyPair p;
    ASSERT_TRUE(p.Open());
    for (const Case& c : cases) {
        std::string why;
        ASSERT_TRUE(ptylink::SetLine(p.pty.Master(), c.s, &why)) << why;
        termios t{};
        ASSERT_EQ(tcgetattr(p.slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.s.baud;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop) << c.s.baud;
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd) << c.s.baud;
        // The line stays raw whatever the settings.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    }
}

TEST(Pty, NonStandardRateIsKeptExactly) {
    PtyPair p;
    ASSERT_TRUE(p.Open());
    std::string why;
    ASSERT_TRUE(ptylink::SetLine(p.pty.Master(), {14400, Parity::None, 8, 1}, &why)) << why;
    termios t{};
    ASSERT_EQ(tcgetattr(p.slave, &t), 0);
    // glibc reports the arbitrary-rate marker; the kernel keeps the rate.
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(0010000)); // BOTHER
    ASSERT_TRUE(ptylink::SetLine(p.pty.Master(), {9600, Parity::None, 8, 1}, &why)) << why;
    ASSERT_EQ(tcgetattr(p.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST(Pty, LineReadsBackAsTheDriverKeepsIt) {
    PtyPair p;
    ASSERT_TRUE(p.Open());
    struct Case {
        ptylink::Line set;
        ptylink::Line read; // the pty driver forces 8 data bits and clears PARENB
    };
    const Case cases[] = {
        {{9600, Parity::Odd, 7, 2}, {9600, Parity::Odd, 8, 2}},         // odd parity shows
        {{19200, Parity::Even, 8, 1}, {19200, Parity::None, 8, 1}},     // even parity does not
        {{14400, Parity::None, 8, 1}, {14400, Parity::None, 8, 1}},     // an arbitrary rate
        {{4000000, Parity::None, 8, 2}, {4000000, Parity::None, 8, 2}}, // the highest B constant
        {{0, Parity::None, 8, 1}, {0, Parity::None, 8, 1}},             // hung up
    };
    for (const Case& c : cases) {
        std::string why;
        ASSERT_TRUE(ptylink::SetLine(p.pty.Master(), c.set, &why)) << why;
        ptylink::Line got;
        ASSERT_TRUE(ptylink::GetLine(p.pty.Master(), &got));
        EXPECT_EQ(got, c.read) << c.set.baud;
        // The slave, where a program looks, says the same.
        ASSERT_TRUE(ptylink::GetLine(p.slave, &got));
        EXPECT_EQ(got, c.read) << c.set.baud;
    }
    ptylink::Line got;
    EXPECT_FALSE(ptylink::GetLine(-1, &got));
    std::string why;
    EXPECT_FALSE(ptylink::SetLine(-1, ptylink::Line{}, &why));
    EXPECT_NE(why.find("TCGETS2"), std::string::npos) << why;
}
