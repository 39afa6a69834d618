// SPDX-License-Identifier: MIT
// The termios layer on pseudo-terminal pairs (real tty devices) and the port
// list on a made-up sysfs tree.
#include "platform/SerialPortList.h"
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

// Creates any missing parent folders first, so a path like sys/ttyS0/type can be written before
// its folder exists; with the default empty content the file is simply empty, which is all a /dev
// entry needs here.
void Touch(const fs::path& path, const std::string& content = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// Builds settings that differ only in rate, parity and stop bits, with 8 data bits and RTS
// asserted every time, so a refusal below can come only from the one field a case changes.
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

// Every tty with a device behind it is listed, whatever its driver calls it;
// serial-core slots without a UART, consoles and ttys without a device node
// are not.
TEST(SerialPortList, ListsEveryRealTtyInNaturalOrderThenCardsimLinks) {
    TempDir root;
    const fs::path sys = root.path / "sys";
    const fs::path dev = root.path / "dev";
    const fs::path sim = root.path / "sim";
    const fs::path devices = root.path / "devices";
    // Each flag turns on one piece of the tree built below, so a row shows which missing piece
    // keeps a tty off the list.
    struct Tty {
        const char* name;
        bool device;      // sysfs "device" link
        const char* type; // serial-core port type, or null when the driver has none
        bool node;        // /dev entry
    };
    // Against the expected list below, these are left out: ttyS1 (type file 0), ttyS3 (no device
    // link), ttyUSB2 (no /dev entry), and tty0, console and ptmx (no device link). rfcomm0 is
    // expected even though it has no device link. The rows are out of order so that the sort is
    // tested.
    const Tty ttys[] = {
        {"ttyS0", true, "4", true},        {"ttyS1", true, "0", true},
        {"ttyS10", true, "4", true},       {"ttyS2", true, "4", true},
        {"ttyS3", false, "4", true},       {"ttyUSB1", true, nullptr, true},
        {"ttyUSB0", true, nullptr, true},  {"ttyUSB10", true, nullptr, true},
        {"ttyUSB2", true, nullptr, false}, {"ttyACM0", true, nullptr, true},
        {"ttyAMA0", true, "32", true},     {"ttyMI0", true, "4", true},
        {"ttySC1", true, "4", true},       {"ttymxc0", true, "53", true},
        {"ttyXR0", true, "4", true},       {"ttyTHS2", true, "4", true},
        {"rfcomm0", false, nullptr, true}, {"tty0", false, nullptr, true},
        {"console", false, nullptr, true}, {"ptmx", false, nullptr, true},
    };
    // The device link points at a real folder under devices so it resolves; the type file ends in
    // a newline.
    for (const Tty& t : ttys) {
        fs::create_directories(sys / t.name);
        if (t.device) {
            fs::create_directories(devices / t.name);
            fs::create_directory_symlink(devices / t.name, sys / t.name / "device");
        }
        if (t.type != nullptr) {
            Touch(sys / t.name / "type", std::string(t.type) + "\n");
        }
        if (t.node) {
            Touch(dev / t.name);
        }
    }
    // Links are looked for in the base and in one folder below it, so "deeper" holds a link one
    // level too far down.
    fs::create_directories(sim / "veth0" / "deeper");
    // Both folders get mode 0755 whatever the umask, so neither starts out writable by other
    // users; the permission changes further down are then the only thing that removes them.
    fs::permissions(sim, fs::perms(0755));
    fs::permissions(sim / "veth0", fs::perms(0755));
    // The good links all point at /dev/null, a character device; card3-uart0 points at a plain
    // file and card4-uart0 at nothing, and only the first kind is expected.
    fs::create_symlink("/dev/null", sim / "card0-uart0");
    fs::create_symlink("/dev/null", sim / "veth0" / "card10-uart0");
    fs::create_symlink("/dev/null", sim / "veth0" / "card2-uart5");
    fs::create_symlink("/dev/null", sim / "veth0" / "card2-uart1");
    fs::create_symlink("/dev/null", sim / "veth0" / "deeper" / "card0-uart0"); // too deep
    Touch(sim / "ready");                                                      // not a link
    fs::create_symlink(sim / "ready", sim / "veth0" / "card3-uart0");          // not a device
    fs::create_symlink("/nonexistent", sim / "veth0" / "card4-uart0");         // dangling

    // All three roots lead into the temporary tree, so the result depends only on what was built
    // above.
    PortScanRoots roots;
    roots.sysClassTty = (sys).string();
    roots.devDir = dev.string();
    roots.cardsimBases = {sim.string()};
    std::vector<std::string> expected;
    // Ttys come first, in natural order: digit runs compare by value, so ttyS2 precedes ttyS10,
    // and other characters compare by byte, so rfcomm0 leads and ttyXR0 precedes ttymxc0.
    for (const char* name :
         {"rfcomm0", "ttyACM0", "ttyAMA0", "ttyMI0", "ttyS0", "ttyS2", "ttyS10", "ttySC1",
          "ttyTHS2", "ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyXR0", "ttymxc0"}) {
        expected.push_back((dev / name).string());
    }
    // Links follow the ttys in the same order, so the base's own card0-uart0 comes before veth0's,
    // and card2-uart5 before card10-uart0.
    for (const fs::path& link : {sim / "card0-uart0", sim / "veth0" / "card2-uart1",
                                 sim / "veth0" / "card2-uart5", sim / "veth0" / "card10-uart0"}) {
        expected.push_back(link.string());
    }
    EXPECT_EQ(ScanPortPaths(roots), expected);

    // Names that fit the list: the device's own, or a link's folder and name.
    EXPECT_EQ(PortShortName((dev / "ttyUSB10").string(), roots), "ttyUSB10");
    EXPECT_EQ(PortShortName((sim / "veth0" / "card2-uart1").string(), roots), "veth0/card2-uart1");
    // For a link directly in a base, the folder part is the base's own name, here "sim".
    EXPECT_EQ(PortShortName((sim / "card0-uart0").string(), roots), "sim/card0-uart0");
    // 14 ttys plus 4 links give 18 entries, in scan order.
    const auto entries = ListPorts(roots);
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0].shortName, "rfcomm0");
    EXPECT_EQ(entries[0].path, expected[0]);
    // In the list a cardsim link goes by its own name, the part that differs.
    EXPECT_EQ(entries.back().shortName, "card10-uart0");
    // Index 18 - 4 = 14 is the first link, card0-uart0; its name is unique, so it is shown without
    // a folder.
    EXPECT_EQ(entries[expected.size() - 4].shortName, "card0-uart0");
    // Two links of the same name keep their folders.
    fs::create_directories(sim / "veth1");
    // A second card2-uart1 in veth1 makes that name clash, so both keep their folder, while
    // card2-uart5, still unique, stays bare.
    fs::create_symlink("/dev/null", sim / "veth1" / "card2-uart1");
    std::vector<std::string> names;
    for (const auto& entry : ListPorts(roots)) {
        names.push_back(entry.shortName);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "veth0/card2-uart1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "veth1/card2-uart1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "card2-uart5"), names.end());
    // Removed so the counts below see only the original four links.
    fs::remove(sim / "veth1" / "card2-uart1");

    // A folder other users may write to could plant links: it is skipped.
    fs::permissions(sim / "veth0", fs::perms(0777));
    // veth0 is now writable by everyone: its three links drop out, leaving the 14 ttys plus
    // card0-uart0 from the base, 15 paths.
    const auto withoutVeth = ScanPortPaths(roots);
    ASSERT_EQ(withoutVeth.size(), 15u);
    EXPECT_EQ(withoutVeth.back(), (sim / "card0-uart0").string());
    // Mode 0757 makes the base itself writable by others, so the whole base is skipped, including
    // card0-uart0 at its top, leaving the 14 ttys alone.
    fs::permissions(sim, fs::perms(0757));
    EXPECT_EQ(ScanPortPaths(roots).size(), 14u);
}

// Folders that do not exist give empty results rather than an error.
TEST(SerialPortList, MissingRootsGiveAnEmptyList) {
    PortScanRoots roots;
    roots.sysClassTty = "/nonexistent/sys";
    roots.devDir = "/nonexistent/dev";
    roots.cardsimBases = {"/nonexistent/cardsim"};
    EXPECT_TRUE(ScanPortPaths(roots).empty());
    EXPECT_TRUE(ListPorts(roots).empty());
}

TEST(SerialPortList, NumbersAreStablePerPathAndNeverZero) {
    // A path gets a nonzero number on first use and the same number on every later call, and that
    // number maps back to the path.
    const uint32_t a = PortNumberForPath("/dev/ttyNumberA");
    const uint32_t b = PortNumberForPath("/dev/ttyNumberB");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(PortNumberForPath("/dev/ttyNumberA"), a);
    EXPECT_EQ(PortPathForNumber(a), "/dev/ttyNumberA");
    EXPECT_EQ(PortDisplayName(b), "/dev/ttyNumberB");
    // Numbers never handed out, here 0 and 0xFFFFFFFF, give an empty path. The display name then
    // shows the number as signed after '#', so 0xFFFFFFFF reads "#-1".
    EXPECT_EQ(PortPathForNumber(0), "");
    EXPECT_EQ(PortPathForNumber(0xFFFFFFFFu), "");
    EXPECT_EQ(PortDisplayName(0xFFFFFFFFu), "#-1");
    EXPECT_EQ(PortDisplayName(0), "#0");
}

TEST(SerialPortList, CardsimBaseFromEnvironmentReplacesTheDefaults) {
    // The old value is copied before setenv, since setenv may reuse the storage getenv pointed to.
    // The variable is then restored, or unset if it was unset, so later tests see the usual bases.
    const char* old = std::getenv("CARDSIM_PTY_DIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("CARDSIM_PTY_DIR", "/somewhere/cardsim/", 1);
    // The trailing slash is dropped, and the result holds this one base only.
    EXPECT_EQ(DefaultCardsimBases(), std::vector<std::string>{"/somewhere/cardsim"});
    if (old != nullptr) {
        setenv("CARDSIM_PTY_DIR", saved.c_str(), 1);
    } else {
        unsetenv("CARDSIM_PTY_DIR");
    }
}

TEST(TtyPort, OpenFailuresGiveTheSystemsError) {
    TtyPort port;
    // Failures return an errno value: ENOENT for a missing file, ENODEV for an empty path, ENOTTY
    // for a regular file. After each one the port stays closed.
    EXPECT_EQ(port.Open("/nonexistent/ttyX"), ENOENT);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Open(""), ENODEV);
    TempDir dir;
    Touch(dir.path / "plain");
    EXPECT_EQ(port.Open((dir.path / "plain").string()), ENOTTY);
    EXPECT_FALSE(port.IsOpen());
    // A character device that is no tty opens, but takes no tty settings.
    ASSERT_EQ(port.Open("/dev/null"), 0);
    EXPECT_EQ(port.SetTimeouts(Timeouts{}), ENOTTY);
}

TEST(TtyPort, LineSettingsReachTheDevice) {
    struct Case {
        uint32_t baud;
        uint8_t parity;
        uint8_t stopBits;
    };
    const Case cases[] = {
        {9600, kParityNone, kStopBitsOne},  {19200, kParityOdd, kStopBitsTwo},
        {38400, kParityEven, kStopBitsOne}, {57600, kParityNone, kStopBitsTwo},
        {115200, kParityOdd, kStopBitsOne}, {115200, kParityEven, kStopBitsTwo},
    };
    // Each case gets a new pty pair and port, so no setting carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.baud << " parity " << int(c.parity) << " stop " << int(c.stopBits));
        PtyPair pty;
        TtyPort port;
        ASSERT_EQ(port.Open(pty.path), 0);
        LineSettings s;
        // Starting from what the port reads back means the fields a case does not set keep the
        // device's own values.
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
        // BaudForSpeed turns the speed_t constant back into bits per second, for example B115200
        // into 115200.
        EXPECT_EQ(BaudForSpeed(cfgetospeed(&t)), c.baud);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == kStopBitsTwo);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == kParityOdd);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        // Raw: no echo, no line editing, no translation of CR or NL.
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        LineSettings back;
        // Parity is not compared on the way back, because the pty clears PARENB.
        ASSERT_EQ(port.GetLineSettings(&back), 0);
        EXPECT_EQ(back.baudRate, c.baud);
        EXPECT_EQ(back.stopBits, c.stopBits);
    }
}

TEST(TtyPort, RefusesSettingsATtyCannotTake) {
    PtyPair pty;
    TtyPort port;
    ASSERT_EQ(port.Open(pty.path), 0);
    // Each call breaks one field of a valid line: a rate with no termios constant, one and a half
    // stop bits, parity value 7, and nine data bits. Each one gives EINVAL.
    EXPECT_EQ(port.SetLineSettings(Settings(12345, kParityNone, kStopBitsOne)), EINVAL);
    EXPECT_EQ(port.SetLineSettings(Settings(9600, kParityNone, kStopBitsOneAndHalf)), EINVAL);
    EXPECT_EQ(port.SetLineSettings(Settings(9600, 7, kStopBitsOne)), EINVAL);
    LineSettings nineBits = Settings(9600, kParityNone, kStopBitsOne);
    nineBits.byteSize = 9;
    EXPECT_EQ(port.SetLineSettings(nineBits), EINVAL);
}

// Waits until the port counts `count` bytes waiting; gives the last count.
uint32_t WaitForWaiting(const TtyPort& port, uint32_t count) {
    // Polls at most 100 times about a millisecond apart and stops as soon as the count is reached.
    // A failed BytesWaiting is recorded but does not end the loop, and the caller checks the count
    // that comes back.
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
    // Starting at 99 shows that a failed Read sets count to 0 rather than leaving it as it was.
    size_t count = 99;
    EXPECT_EQ(port.ReadByte(&byte), EAGAIN);
    EXPECT_EQ(port.Read(got, sizeof got, &count), EAGAIN);
    EXPECT_EQ(count, 0u);

    // Ten bytes go in; the NUL and CR show that bytes pass through untranslated.
    ASSERT_EQ(write(pty.master, "ab\0\rcdefgh", 10), 10);
    ASSERT_EQ(WaitForWaiting(port, 10), 10u);
    ASSERT_EQ(port.ReadByte(&byte), 0);
    EXPECT_EQ(byte, 'a');
    // After 'a' is taken, four of the ten come out, which leaves 10 - 1 - 4 = 5 waiting.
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
    // Asking for 16 with 2 waiting returns the 2 with success rather than blocking for more.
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
    // NUL, CR, LF and 0xFF are the bytes that output processing or a 7-bit line would change; the
    // master must get all five exactly as sent.
    const uint8_t data[] = {0x00, 0x0D, 0x0A, 0xFF, 'x'};
    ASSERT_EQ(port.Write(data, sizeof data, nullptr), 0);
    uint8_t got[16] = {};
    ASSERT_EQ(read(pty.master, got, sizeof got), static_cast<ssize_t>(sizeof data));
    EXPECT_EQ(0, memcmp(got, data, sizeof data));

    // Closing the master hangs up the slave side that the port has open.
    pty.CloseMaster();
    uint8_t byte = 0;
    const int error = port.ReadByte(&byte);
    EXPECT_TRUE(error == ENODEV || error == EIO) << error;
    // Starting at 99 again shows that the failed block read clears count.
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
    t.writeTotalConstantMs = 50;
    ASSERT_EQ(port.SetTimeouts(t), 0);
    // With a 50 ms bound on the whole write, the call ends with ETIMEDOUT instead of blocking.
    EXPECT_EQ(port.Write(big.data(), big.size(), nullptr), ETIMEDOUT);

    // 600000 ms is ten minutes, so an early end can only come from the stop event, which is set
    // before the call; ECANCELED is expected.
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
    // Only send is set and the port has nothing waiting, so the result is Send.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::Send);
    EXPECT_TRUE(send.IsSet()); // manual reset: still signalled
    ASSERT_EQ(write(pty.master, "z", 1), 1);
    // Port data and the still-set send are now both ready, and Port is returned, so the port ranks
    // ahead of send.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::Port);
    // Leaving the port out ignores its bytes.
    EXPECT_EQ(WaitForWork(stop, -1, send, &error), WaitResult::Send);
    stop.Set();
    // Stop wins over the readable port and the set send.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::Stop);
    stop.Reset();
    send.Reset();
    EXPECT_FALSE(stop.IsSet());
    EXPECT_FALSE(send.IsSet());

    pty.CloseMaster();
    // With nothing set and the master closed, the hangup comes back as its own result.
    EXPECT_EQ(WaitForWork(stop, port.Fd(), send, &error), WaitResult::PortHangup);
}
