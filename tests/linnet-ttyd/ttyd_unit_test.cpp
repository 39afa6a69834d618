// SPDX-License-Identifier: MIT
// linnet-ttyd's parts that need no card: command line, configuration,
// the per-port buffer and the line settings read from a pty.
#include "drop_oldest_queue.h"
#include "line.h"
#include "options.h"

#include "argv.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <numeric>

using namespace ttyd;

namespace {

// Builds the argv that main would get, with the program name first, so ParseOptions sees the
// options from index 1 as in a real run.
Command Parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    std::vector<std::string> line{"linnet-ttyd"};
    line.reserve(args.size() + 1);
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv = testsupport::ArgvOf(line);
    return ParseOptions(static_cast<int>(line.size()), argv.data(), o, error);
}

const Mac kMac{0x02, 0xca, 0xdd, 0x15, 0x00, 0x01};

} // namespace

TEST(TtydOptions, CommandLineSetsWhatItNames) {
    Options o;
    std::string error;
    ASSERT_EQ(Parse({"--dir", "/tmp/x", "-g", "dialout", "--rs485", "port7", "--rs485",
                     "02:CA:dd:15:00:01/port2", "--parity", "port3=even", "--buffer", "64K",
                     "--interval", "100", "--hold", "12", "-v"},
                    &o, &error),
              Command::Run)
        << error;
    EXPECT_EQ(o.settings.dir, "/tmp/x");
    EXPECT_TRUE(o.Has(Given::Dir));
    // -g was given but --card-buffer was not, so the conjunction must be false: an option left off
    // the command line must not be marked as given.
    EXPECT_FALSE(o.Has(Given::Group) && o.Has(Given::CardBuffer));
    EXPECT_EQ(o.settings.group, "dialout");
    // A "K" suffix counts 1024 bytes: 64K gives 65536.
    EXPECT_EQ(o.settings.bufferBytes, 64u * 1024);
    EXPECT_EQ(o.intervalMs, 100);
    EXPECT_EQ(o.settings.holdSeconds, 12);
    EXPECT_TRUE(o.Has(Given::Hold));
    EXPECT_TRUE(o.verbose);
    ASSERT_EQ(o.settings.rs485.size(), 2u);
    EXPECT_EQ(o.settings.rs485[0].global, 7);
    // The second --rs485 names a card and a port on it, so it is kept by MAC and index, not by a
    // global number.
    EXPECT_TRUE(o.settings.rs485[1].byMac);
    EXPECT_EQ(o.settings.rs485[1].mac, kMac);
    EXPECT_EQ(o.settings.rs485[1].index, 2);
    ASSERT_EQ(o.settings.parity.size(), 1u);
    EXPECT_EQ(o.settings.parity[0].first.global, 3);
    EXPECT_EQ(o.settings.parity[0].second, Parity::Even);
    // The same Options is reused here; only the command each flag picks is checked.
    EXPECT_EQ(Parse({"--status"}, &o, &error), Command::Status);
    EXPECT_EQ(Parse({"--help"}, &o, &error), Command::Help);
    EXPECT_EQ(Parse({"--version"}, &o, &error), Command::Version);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(std::string(VersionText()).rfind("linnet-ttyd 2.", 0), 0u) << VersionText();
}

// Every bad command line must give Command::Error and a single-line message naming the problem;
// the MAC with five octets and port6 on a valid card are both expected to be refused as ports.
TEST(TtydOptions, BadCommandLinesNameTheProblem) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--dir"}, "needs a value"},
        {{"--dir", "relative"}, "absolute path"},
        {{"--rs485", "port"}, "is not a port"},
        {{"--rs485", "02:ca:dd:15:00/port1"}, "is not a port"},
        {{"--rs485", "02:ca:dd:15:00:01/port6"}, "is not a port"},
        {{"--parity", "port1=mark"}, "none, odd or even"},
        {{"--buffer", "0"}, "is not a size"},
        {{"--buffer", "2G"}, "is not a size"},
        {{"--interval", "5"}, "milliseconds"},
        {{"--card-buffer", "8"}, "--card-buffer: '8' is not a byte count"},
        {{"--hold", "0"}, "--hold: '0' is not a number of seconds"},
        {{"--buffer-total", "1T"}, "--buffer-total: '1T' is not a size"},
        {{"--status=yes"}, "option --status takes no value"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(Parse(c.args, &o, &error), Command::Error) << c.args[0];
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// Blank lines, whole-line comments and a trailing "# where" after a value are all skipped, so dir
// reads as "/run/cards" alone.
TEST(TtydConfig, ReadsEverySettingAndIgnoresComments) {
    Settings s;
    std::string error;
    ASSERT_TRUE(ParseConfig("# linnet-ttyd\n"
                            "\n"
                            "dir /run/cards   # where\n"
                            "group dialout\n"
                            "buffer 2M\n"
                            "rs485 port1 02:ca:dd:15:00:01/port0\n"
                            "rs485 02:ca:dd:15:00:01\n"
                            "parity port4 odd\n"
                            "hold 60\n",
                            &s, &error))
        << error;
    EXPECT_EQ(s.holdSeconds, 60);
    EXPECT_EQ(s.dir, "/run/cards");
    EXPECT_EQ(s.group, "dialout");
    EXPECT_EQ(s.bufferBytes, 2u << 20);
    // "rs485 port1 02:ca:dd:15:00:01/port0" gives two entries and the bare-MAC line a third.
    ASSERT_EQ(s.rs485.size(), 3u);
    EXPECT_EQ(s.rs485[2].index, -1); // every port of that card
    ASSERT_EQ(s.parity.size(), 1u);
    EXPECT_EQ(s.parity[0].second, Parity::Odd);
}

// Even when earlier lines are valid ("group a") or a line's first value is ("port1"), a failed
// parse must leave the Settings at their defaults.
TEST(TtydConfig, ABadLineIsNamedAndNothingIsTaken) {
    const struct {
        std::string text;
        const char* says;
    } cases[] = {
        {"group a\nspeed 9600\n", "line 2: unknown setting 'speed'"},
        {"rs485\n", "line 1: 'rs485' needs a value"},
        {"\n\nrs485 port1 portx\n", "line 3: rs485: 'portx' is not a port"},
        {"bogus line here\n", "line 1: unknown setting 'bogus'"},
        {"interval 100\n", "line 1: unknown setting 'interval'"},
        {"group a\nrs485 po\x01rt1\n", "line 2: control character 0x01 at column 9"},
        {std::string("group ab\0cd\n", 12), "line 1: control character 0x00 at column 9"},
        {"dir relative\n", "line 1: dir needs an absolute path"},
        {"group a b\n", "line 1: 'group' takes one value"},
        {"buffer lots\n", "line 1: buffer: 'lots' is not a size"},
        {"parity port1\n", "line 1: 'parity' takes a port and a value"},
        {"parity port1 space\n", "line 1: parity takes a port"},
    };
    for (const auto& c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, &s, &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(s.dir, Settings().dir); // nothing applied
        EXPECT_TRUE(s.rs485.empty());
    }
}

// A command-line value replaces the file's, a value only in the file survives, and rs485 entries
// from both are added together.
TEST(TtydConfig, CommandLineGoesOverTheFileAndAMissingFileIsFineUnlessNamed) {
    char tmpl[] = "/tmp/ttyd-conf-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string text = "dir /from/file\ngroup filegroup\nrs485 port1\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Options o;
    std::string error;
    ASSERT_EQ(Parse({"-c", tmpl, "--dir", "/from/cl", "--rs485", "port2"}, &o, &error),
              Command::Run);
    Settings s;
    ASSERT_TRUE(LoadSettings(o, &s, &error)) << error;
    EXPECT_EQ(s.dir, "/from/cl");
    EXPECT_EQ(s.group, "filegroup");
    // One rs485 from the file (port1) and one from the command line (port2) gives two.
    EXPECT_EQ(s.rs485.size(), 2u);
    unlink(tmpl);

    // The file is gone but o still names it through -c, so its absence is now an error.
    EXPECT_FALSE(LoadSettings(o, &s, &error));
    EXPECT_NE(error.find(std::string(tmpl) + ": No such file"), std::string::npos) << error;
    Options quiet;
    quiet.config = tmpl; // the default path, not named: absent is fine
    EXPECT_TRUE(LoadSettings(quiet, &s, &error)) << error;
}

// Whatever the file named is, the answer comes at once and in one line.
TEST(TtydConfig, OnlyARegularFileOfBoundedSizeIsRead) {
    const testsupport::TempDir scratch("ttyd-files");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = scratch.path.string();
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir + "/big";
    {
        // kMaxConfigBytes bytes ending in a newline; the extra byte written below makes the file
        // one byte over the bound.
        std::string text(kMaxConfigBytes, '#');
        text.back() = '\n';
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(write(fd, "\n", 1), 1); // one byte over
        close(fd);
    }
    const std::string good = dir + "/good";
    const int fd = open(good.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(fd, "group g\n", 8), 8);
    close(fd);
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    const struct {
        std::string path;
        const char* says; // null: read
    } cases[] = {
        {fifo, "is a FIFO, not a regular file"},
        {"/dev/zero", "is a device or socket, not a regular file"},
        {dir, "is a directory, not a file"},
        {big, "is larger than 1 MiB"},
        {"/dev/null", nullptr},
        {link, nullptr},
    };
    for (const auto& c : cases) {
        Options o;
        o.config = c.path;
        o.configGiven = true;
        Settings s;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(LoadSettings(o, &s, &error), c.says == nullptr) << c.path << ": " << error;
        // The one-second bound catches a read that would block on the FIFO, which has no writer,
        // or run on forever through /dev/zero.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
        if (c.says != nullptr) {
            // The whole error is the path, a colon and the reason, nothing more.
            EXPECT_EQ(error, c.path + ": " + c.says);
        }
    }
}

// Counts are nanoseconds for one start bit, eight data bits, a parity bit if any and the stop
// bits: 10 / 115200 s is 86805.6 ns, rounded up to 86806; 11 / 19200 s is 572916.7 ns, giving
// 572917.
TEST(TtydLine, CharTimeCountsEveryBitOfACharacter) {
    EXPECT_EQ(CharTime(Line{115200, Parity::None, 8, 1}).count(), 86806); // 10 bits, rounded up
    EXPECT_EQ(CharTime(Line{9600, Parity::Even, 8, 2}).count(), 1250000); // 12 bits
    EXPECT_EQ(CharTime(Line{19200, Parity::Odd, 8, 1}).count(), 572917);  // 11 bits
}

TEST(TtydPortSpec, MatchesByNumberOrByCard) {
    PortSpec byNumber, byPort, byCard;
    ASSERT_TRUE(ParsePortSpec("12", &byNumber));
    ASSERT_TRUE(ParsePortSpec("02:ca:dd:15:00:01/3", &byPort));
    ASSERT_TRUE(ParsePortSpec("02:ca:dd:15:00:01", &byCard));
    const Mac other{0x02, 0xca, 0xdd, 0x15, 0x00, 0x02};
    // A spec by global number ignores the MAC and index; one by card needs the MAC to be known and
    // equal, and a card-and-port spec also needs the index, while the global number (40, 41) plays
    // no part.
    EXPECT_TRUE(byNumber.Matches(12, nullptr, 0));
    EXPECT_FALSE(byNumber.Matches(13, &kMac, 0));
    EXPECT_TRUE(byPort.Matches(40, &kMac, 3));
    EXPECT_FALSE(byPort.Matches(40, &kMac, 2));
    EXPECT_FALSE(byPort.Matches(40, &other, 3));
    EXPECT_FALSE(byPort.Matches(40, nullptr, 3)); // MAC not known yet
    EXPECT_TRUE(byCard.Matches(41, &kMac, 5));
    EXPECT_EQ(MacText(kMac), "02:ca:dd:15:00:01");
}

// Push returns how many held bytes were dropped to stay within the bound of 8.
TEST(TtydDropOldestQueue, KeepsOrderThenDropsTheOldestAndCountsThem) {
    DropOldestQueue r(8);
    std::vector<uint8_t> in(20);
    std::iota(in.begin(), in.end(), 0);
    EXPECT_EQ(r.Push(in.data(), 5), 0u);
    r.Consume(2);                            // 2 3 4
    EXPECT_EQ(r.Push(in.data() + 5, 4), 0u); // 2..8 (7 bytes)
    // Seven bytes held plus three new is ten, so the two oldest, 2 and 3, go.
    EXPECT_EQ(r.Push(in.data() + 9, 3), 2u); // 4..11
    ASSERT_EQ(r.Size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(r.Data(), r.Data() + r.Size()),
              (std::vector<uint8_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    // More than the bound at once: only its newest bytes stay.
    EXPECT_EQ(r.Push(in.data(), 10), 10u);
    EXPECT_EQ(std::vector<uint8_t>(r.Data(), r.Data() + r.Size()),
              (std::vector<uint8_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    r.Consume(8);
    EXPECT_TRUE(r.Empty());
}

TEST(TtydLine, ReadsWhatAProgramSetOnItsEnd) {
    ptylink::Pty pty;
    std::string why;
    ASSERT_TRUE(OpenPortPty(&pty, Line{}, -1, &why)) << why;
    Line l;
    ASSERT_TRUE(ptylink::GetLine(pty.Master(), &l));
    EXPECT_EQ(l, Line{}); // 115200 8N1 to start with
    // O_NOCTTY keeps the test process from taking the pty as its controlling terminal.
    const int prog = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(prog, 0);
    struct {
        speed_t speed;
        tcflag_t flags;
        Line expected;
    } cases[] = {
        {B9600, PARENB | PARODD | CSTOPB, {9600, Parity::Odd, 8, 2}},
        {B19200, 0, {19200, Parity::None, 8, 1}},
        {B230400, CSTOPB, {230400, Parity::None, 8, 2}},
    };
    for (const auto& c : cases) {
        termios t{};
        ASSERT_EQ(tcgetattr(prog, &t), 0);
        // The parity and stop-bit flags are cleared first so one case's settings do not carry into
        // the next, such as PARENB from the first into the second.
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
        t.c_cflag |= c.flags;
        // cfsetspeed sets both the input and the output speed.
        cfsetspeed(&t, c.speed);
        ASSERT_EQ(tcsetattr(prog, TCSANOW, &t), 0);
        ASSERT_TRUE(ptylink::GetLine(pty.Master(), &l));
        EXPECT_EQ(l, c.expected) << LineText(l);
    }
    close(prog);
    // The line stays as the program left it after it closes.
    ASSERT_TRUE(ptylink::GetLine(pty.Master(), &l));
    // The last case set 230400 baud, and the master still reads it after the slave side is closed.
    EXPECT_EQ(l.baud, 230400u);
}

// With no group the slave side is the daemon's alone (0600); with a group it is shared with that
// group (0660) and owned by it.
TEST(TtydLine, PtyIsTheDaemonsAloneOrItsGroups) {
    ptylink::Pty mine;
    std::string why;
    ASSERT_TRUE(OpenPortPty(&mine, Line{}, -1, &why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(mine.SlavePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const group* g = getgrnam("dialout");
    // The first check needs no privilege; giving the pty to dialout needs root and that group, so
    // the rest is skipped without them.
    if (g == nullptr || geteuid() != 0) {
        GTEST_SKIP() << "needs root and the group dialout";
    }
    ptylink::Pty shared;
    ASSERT_TRUE(OpenPortPty(&shared, Line{}, static_cast<int>(g->gr_gid), &why)) << why;
    ASSERT_EQ(stat(shared.SlavePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
}
