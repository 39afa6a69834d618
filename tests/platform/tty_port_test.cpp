// SPDX-License-Identifier: MIT
// The termios layer on pseudo-terminal pairs (real tty devices).
#include "platform/TtyPort.h"

#include "pty_pair.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace plat;

namespace {

// The slave stays open, as a program holding the line would.
struct PtyPair : testsupport::PtyPair {
    PtyPair() : testsupport::PtyPair(Slave::Keep) {}
};

using testsupport::TempDir;

// Same helper as in the port list test: creates the parent folders, then writes the content, or
// nothing for an empty file.
void Touch(const fs::path& path, const std::string& content = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// Builds a complete 8-bit line with RTS asserted, for tests that set a line outright instead of
// first reading the device's current one. Other fields keep their LineSettings defaults.
LineSettings Settings(uint32_t baud, uint8_t parity, uint8_t stopBits) {
    LineSettings s;
    s.baudRate = baud;
    s.parity = parity;
    s.stopBits = stopBits;
    s.byteSize = 8;
    s.rtsAsserted = true;
    return s;
}

} // namespace

// Errors come back as errno values and success as 0. A failed open leaves the port closed.
TEST(TtyPort, OpenFailuresGiveTheSystemsError) {
    TtyPort port;
    EXPECT_EQ(port.Open("/nonexistent/ttyX"), ENOENT);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Open(""), ENODEV);
    TempDir dir;
    Touch(dir.path / "plain");
    EXPECT_EQ(port.Open((dir.path / "plain").string()), ENOTTY);
    EXPECT_FALSE(port.IsOpen());
    // A character device that is no tty opens, but takes no tty settings.
    ASSERT_EQ(port.Open("/dev/null"), 0);
    // /dev/null opens with 0, but setting timeouts on it fails with ENOTTY, so the timeouts go
    // through the tty layer.
    EXPECT_EQ(port.SetTimeouts(Timeouts{}), ENOTTY);
}

TEST(TtyPort, LineSettingsReachTheDevice) {
    struct Case {
        uint32_t baud;
        uint8_t parity;
        uint8_t stopBits;
    };
    // Across the six cases, every parity is paired with both one and two stop bits, at a spread of
    // standard rates.
    const Case cases[] = {
        {9600, kParityNone, kStopBitsOne},  {19200, kParityOdd, kStopBitsTwo},
        {38400, kParityEven, kStopBitsOne}, {57600, kParityNone, kStopBitsTwo},
        {115200, kParityOdd, kStopBitsOne}, {115200, kParityEven, kStopBitsTwo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.baud << " parity " << int(c.parity) << " stop " << int(c.stopBits));
        // A fresh pty pair per case keeps one case's settings from carrying into the next.
        PtyPair pty;
        TtyPort port;
        ASSERT_EQ(port.Open(pty.path), 0);
        LineSettings s;
        // Reading first means the fields not set here keep the device's own values.
        ASSERT_EQ(port.GetLineSettings(&s), 0);
        s.baudRate = c.baud;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        s.byteSize = 8;
        s.rtsAsserted = true;
        ASSERT_EQ(port.SetLineSettings(s), 0);
        // The master reads the slave's settings. A pty keeps the stop bits and
        // PARODD but always clears PARENB and forces 8 bits.
        termios t{};
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        // BaudForSpeed turns the speed_t constant back into a plain rate, for example B115200 into
        // 115200.
        EXPECT_EQ(BaudForSpeed(cfgetospeed(&t)), c.baud);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == kStopBitsTwo);
        // Because PARENB is cleared, even parity and no parity both show PARODD clear here. Only
        // odd sets it.
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == kParityOdd);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        // Raw: no echo, no line editing, no translation of CR or NL.
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // The port's own read-back is checked for baud and stop bits only.
        LineSettings back;
        ASSERT_EQ(port.GetLineSettings(&back), 0);
        EXPECT_EQ(back.baudRate, c.baud);
        EXPECT_EQ(back.stopBits, c.stopBits);
    }
}

// Each setting is refused with EINVAL: 12345 is not a standard rate, the pty is refused one and a
// half stop bits, 7 is not a parity code, and 9 is not a byte size it takes.
TEST(TtyPort, RefusesSettingsATtyCannotTake) {
    PtyPair pty;
    TtyPort port;
    ASSERT_EQ(port.Open(pty.path), 0);
    EXPECT_EQ(port.SetLineSettings(Settings(12345, kParityNone, kStopBitsOne)), EINVAL);
    EXPECT_EQ(port.SetLineSettings(Settings(9600, kParityNone, kStopBitsOneAndHalf)), EINVAL);
    EXPECT_EQ(port.SetLineSettings(Settings(9600, 7, kStopBitsOne)), EINVAL);
    LineSettings nineBits = Settings(9600, kParityNone, kStopBitsOne);
    nineBits.byteSize = 9;
    EXPECT_EQ(port.SetLineSettings(nineBits), EINVAL);
}

// Waits until the port counts `count` bytes waiting; gives the last count.
uint32_t WaitForWaiting(const TtyPort& port, uint32_t count) {
    // Polls up to 100 times, 1 ms apart, stopping as soon as `count` bytes are waiting. Bytes
    // written to the master reach the slave side asynchronously. The last count is returned even
    // when it falls short, so the caller's assertion shows how many arrived.
    uint32_t waiting = 0;
    for (int i = 0; i < 100 && waiting < count; ++i) {
        EXPECT_EQ(port.BytesWaiting(&waiting), 0);
        usleep(1000);
    }
    return waiting;
}

// Bytes come out in order, one at a time or in blocks never larger than
// asked for; a purge drops what is waiting.
TEST(TtyPort, ReadsWaitingBytesSinglyOrInBlocksAndPurgeDropsThem) {
    PtyPair pty;
    TtyPort port;
    ASSERT_EQ(port.Open(pty.path), 0);
    ASSERT_EQ(port.SetLineSettings(Settings(115200, kParityNone, kStopBitsOne)), 0);
    uint8_t byte = 0;
    uint8_t got[16] = {};
    // Preset to 99 so the check below proves that Read zeroes the count when nothing is waiting.
    size_t count = 99;
    EXPECT_EQ(port.ReadByte(&byte), EAGAIN);
    EXPECT_EQ(port.Read(got, sizeof got, &count), EAGAIN);
    EXPECT_EQ(count, 0u);

    // The ten bytes include a NUL and a CR to show that a raw line passes them unchanged. The
    // length is given explicitly because of the embedded NUL.
    ASSERT_EQ(write(pty.master, "ab\0\rcdefgh", 10), 10);
    ASSERT_EQ(WaitForWaiting(port, 10), 10u);
    ASSERT_EQ(port.ReadByte(&byte), 0);
    EXPECT_EQ(byte, 'a');
    // After 'a' is taken singly, a 4-byte block takes "b", NUL, CR, "c". That leaves 10 − 1 − 4 =
    // 5 ("defgh") waiting.
    ASSERT_EQ(port.Read(got, 4, &count), 0);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(0, memcmp(got, "b\0\rc", 4));
    uint32_t waiting = 0;
    ASSERT_EQ(port.BytesWaiting(&waiting), 0);
    EXPECT_EQ(waiting, 5u);
    ASSERT_EQ(port.Purge(), 0);
    ASSERT_EQ(port.BytesWaiting(&waiting), 0);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(port.ReadByte(&byte), EAGAIN);

    // Fewer waiting than asked for: what is there.
    ASSERT_EQ(write(pty.master, "xy", 2), 2);
    ASSERT_EQ(WaitForWaiting(port, 2), 2u);
    // Asking for 16 with 2 waiting returns the 2. The next call gives EAGAIN, not a zero-length
    // success.
    ASSERT_EQ(port.Read(got, sizeof got, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(0, memcmp(got, "xy", 2));
    EXPECT_EQ(port.Read(got, sizeof got, &count), EAGAIN);
}

TEST(TtyPort, WriteArrivesAndAGoneDeviceFails) {
    PtyPair pty;
    TtyPort port;
    ASSERT_EQ(port.Open(pty.path), 0);
    ASSERT_EQ(port.SetLineSettings(Settings(115200, kParityNone, kStopBitsOne)), 0);
    // NUL, CR, LF and 0xFF arrive at the master unchanged, because OPOST is off.
    const uint8_t data[] = {0x00, 0x0D, 0x0A, 0xFF, 'x'};
    ASSERT_EQ(port.Write(data, sizeof data, nullptr), 0);
    uint8_t got[16] = {};
    ASSERT_EQ(read(pty.master, got, sizeof got), static_cast<ssize_t>(sizeof data));
    EXPECT_EQ(0, memcmp(got, data, sizeof data));

    // With the master gone, a single read and a block read both fail with ENODEV or EIO. The block
    // read still sets its count to 0, and writing fails too.
    pty.CloseMaster();
    uint8_t byte = 0;
    const int error = port.ReadByte(&byte);
    EXPECT_TRUE(error == ENODEV || error == EIO) << error;
    size_t count = 99;
    const int blockError = port.Read(got, sizeof got, &count);
    EXPECT_TRUE(blockError == ENODEV || blockError == EIO) << blockError;
    EXPECT_EQ(count, 0u);
    EXPECT_NE(port.Write(data, sizeof data, nullptr), 0);
}

TEST(TtyPort, BlockedWriteEndsOnStopOrTimeout) {
    PtyPair pty;
    TtyPort port;
    ASSERT_EQ(port.Open(pty.path), 0);
    ASSERT_EQ(port.SetLineSettings(Settings(115200, kParityNone, kStopBitsOne)), 0);
    // Nobody reads the master, so a megabyte cannot all be taken.
    std::vector<uint8_t> big(1 << 20, 0x55);
    Timeouts t;
    // With only a 50 ms total constant set, the write gives up with ETIMEDOUT.
    t.writeTotalConstantMs = 50;
    ASSERT_EQ(port.SetTimeouts(t), 0);
    EXPECT_EQ(port.Write(big.data(), big.size(), nullptr), ETIMEDOUT);

    // 600000 ms is ten minutes, so the second write can only end through the stop event. Because
    // it is already set, Write returns ECANCELED.
    t.writeTotalConstantMs = 600000;
    ASSERT_EQ(port.SetTimeouts(t), 0);
    Event stop;
    ASSERT_EQ(stop.Create(), 0);
    stop.Set();
    EXPECT_EQ(port.Write(big.data(), big.size(), &stop), ECANCELED);
}

TEST(WaitForWork, LowestSignalledIndexWinsAndHangupIsReported) {
    PtyPair pty;
    TtyPort port;
    ASSERT_EQ(port.Open(pty.path), 0);
    ASSERT_EQ(port.SetLineSettings(Settings(115200, kParityNone, kStopBitsOne)), 0);
    Event stop;
    Event send;
    ASSERT_EQ(stop.Create(), 0);
    ASSERT_EQ(send.Create(), 0);
    int error = 0;

    send.Set();
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::Send);
    EXPECT_TRUE(send.IsSet()); // manual reset: still signalled
    ASSERT_EQ(write(pty.master, "z", 1), 1);
    // The send event is still set, yet the byte on the port wins, because the port comes before
    // send.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::Port);
    // Leaving the port out ignores its bytes.
    EXPECT_EQ(WaitForWork(stop, -1, send, &error), WaitResult::Send);
    stop.Set();
    // Stop wins over the waiting byte and the set send event alike.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::Stop);
    stop.Reset();
    send.Reset();
    EXPECT_FALSE(stop.IsSet());
    EXPECT_FALSE(send.IsSet());

    pty.CloseMaster();
    // With both events clear, closing the master makes the port's descriptor hang up, which
    // WaitForWork reports as PortHangup.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::PortHangup);
}
