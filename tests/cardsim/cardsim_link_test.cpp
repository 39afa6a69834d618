// SPDX-License-Identifier: MIT
// cardsim as a card on a real link: a raw-socket host in namespace A speaks
// the card link protocol to cardsim in namespace B.
#include "bytes.h"
#include "cardsim_fixture.h"
#include "temp_dir.h"
#include "veth_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace testsupport;
using cardsim::Load16;
using cardsim::Load32;
using cardsim::Mac;
using cardsim::Store16;
using cardsim::Store32;
using Clock = std::chrono::steady_clock;

namespace {

// Source addresses the tests expect from cards 0 and 1 with cardsim's default settings; addressing
// a frame to one of them picks the card that acts on it.
const Mac kCard0{0x02, 0xca, 0xdd, 0x15, 0x00, 0x00};
const Mac kCard1{0x02, 0xca, 0xdd, 0x15, 0x00, 0x01};

// Adds `words` little-endian 16-bit words from p in a 32-bit total and keeps only the low 16 bits,
// so carries are dropped; p must hold 2*words bytes. Example: bytes 01 02 03 04 give 0x0201 +
// 0x0403 = 0x0604.
uint16_t Sum(const uint8_t* p, size_t words) {
    uint32_t s = 0;
    for (size_t i = 0; i < words; ++i) {
        s += static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    return static_cast<uint16_t>(s);
}

// The host side of the card link protocol, written here from the frame
// layout so it checks cardsim independently of cardsim's own codec.
class Host {
public:
    // Keeps `self` as the source address for Send, and binds a raw packet socket on ifname that
    // sees only EtherType 0xA55A. Returns false if either the socket or the bind fails; m_fd is
    // kept even after a failed bind, so the destructor still closes it.
    bool Open(const std::string& ifname, const Mac& self) {
        m_self = self;
        m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0xA55A));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(0xA55A);
        a.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        return m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Host() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    // Frame layout written here: destination MAC at 0, source MAC at 6, EtherType at 12, magic
    // 0x1234 at 14, sequence at 16, kind at 18, entry count at 20, header checksum at 30, code at
    // 32, payload length at 34, payload checksum at 38, and the payload from 40.
    bool Send(const Mac& card, uint16_t kind, uint16_t code, const std::vector<uint8_t>& data,
              bool breakChecksum = false) {
        std::vector<uint8_t> f(40, 0);
        std::copy(card.begin(), card.end(), f.begin());
        std::copy(m_self.begin(), m_self.end(), f.begin() + 6);
        // The EtherType is written byte by byte in network order, unlike the little-endian fields
        // that follow.
        f[12] = 0xA5;
        f[13] = 0x5A;
        Store16(&f[14], 0x1234);
        Store16(&f[16], m_seq++);
        Store16(&f[18], kind);
        Store16(&f[20], 1);
        // The header checksum covers bytes 0..29 only and is computed before code and length are
        // stored, so the fields from 32 on are not part of it; Next checks incoming frames the
        // same way.
        Store16(&f[30], Sum(f.data(), 15));
        Store16(&f[32], code);
        Store16(&f[34], static_cast<uint32_t>(data.size()));
        f.insert(f.end(), data.begin(), data.end());
        // Padding to an even size makes the last summed word take a zero high byte. Example:
        // payload {1,2,3} grows the frame from 43 to 44 bytes and its checksum is 0x0201 + 0x0003
        // = 0x0204.
        if (f.size() % 2 != 0) {
            f.push_back(0);
        }
        // breakChecksum adds one to a correct sum, so only the payload check fails and the header
        // still passes.
        Store16(&f[38], static_cast<uint16_t>(Sum(&f[40], (data.size() + 1) / 2) +
                                              (breakChecksum ? 1 : 0)));
        // Frames shorter than 60 bytes, the Ethernet minimum without FCS, are padded with zeros;
        // the length field at 34 still marks where the payload ends.
        f.resize(std::max<size_t>(f.size(), 60), 0);
        return send(m_fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
    }

    // Accessors read fixed offsets and assume at least a 40-byte header; Next only builds Frames
    // from 40 or more bytes.
    struct Frame {
        std::vector<uint8_t> bytes;
        Mac dst() const { return Mac{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]}; }
        Mac src() const {
            return Mac{bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11]};
        }
        uint16_t kind() const { return Load16(&bytes[18]); }
        uint16_t code() const { return Load16(&bytes[32]); }
        const uint8_t* data() const { return &bytes[40]; }
    };

    // Next incoming frame whose header checks out, for which pick() is true.
    template <typename Pick> bool Next(Frame* out, int timeoutMs, Pick pick) {
        // One deadline for the whole call, so polls that time out and frames that are skipped all
        // spend the same budget; when it runs out Next returns false.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            // A poll timeout or an interrupted poll just loops back and recomputes the time left.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            uint8_t buf[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Runts shorter than the header are dropped, as are PACKET_OUTGOING frames: the socket
            // also sees this host's own sends, which must not pass as the card's.
            if (n < 40 || from.sll_pkttype == PACKET_OUTGOING) {
                continue;
            }
            Frame f{std::vector<uint8_t>(buf, buf + n)};
            const uint16_t length = Load16(&buf[34]);
            // Every frame needs a good header sum and the 0x1234 magic; frames other than kind 2
            // must also have a payload length that fits the received bytes and a matching payload
            // sum.
            const bool valid = Sum(buf, 15) == Load16(&buf[30]) && Load16(&buf[14]) == 0x1234 &&
                               (f.kind() == 2 || (40u + length <= static_cast<size_t>(n) &&
                                                  Sum(&buf[40], length / 2) == Load16(&buf[38])));
            // A frame that fails the checks is reported as a test failure, but the wait goes on
            // for a good frame that pick accepts.
            EXPECT_TRUE(valid) << "card sent a frame with a bad checksum";
            if (valid && pick(f)) {
                *out = f;
                return true;
            }
        }
    }

private:
    int m_fd = -1;
    Mac m_self{};
    // Incremented on every Send and wraps at 65535.
    uint16_t m_seq = 0;
};

// 12-byte payload: port, stop bits, parity and baud, with data bits fixed at 8. The tests use stop
// 2 for two stop bits and parity 1 for odd parity, as the termios and bit-count checks below show.
std::vector<uint8_t> PortConfig(uint16_t port, uint16_t stop, uint16_t parity, uint32_t baud) {
    std::vector<uint8_t> d(12, 0);
    Store16(&d[0], port);
    Store16(&d[2], stop);
    Store16(&d[4], 8);
    Store16(&d[6], parity);
    Store32(&d[8], baud);
    return d;
}

// Payload is a 16-bit port, a 16-bit length, then the text bytes copied by size, so embedded NULs
// are carried.
std::vector<uint8_t> PortSend(uint16_t port, const std::string& text) {
    // Sized once and written through the bounded writer: GCC 12 at -O3 reports
    // a false overflow when a vector grows and a false null when a store
    // through &d[0] follows a computed size.
    std::vector<uint8_t> d(4 + text.size(), 0);
    lebytes::Writer w(d);
    w.U16(0, port);
    w.U16(2, static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), d.begin() + 4);
    return d;
}

// Start launches cardsim through the fixture, then opens the host socket on interface A with its
// MAC. Tests wrap Start in ASSERT_NO_FATAL_FAILURE because an ASSERT inside a void helper only
// returns from the helper.
class CardsimLink : public CardsimFixture {
protected:
    CardsimLink() : CardsimFixture(CARDSIM_PATH) {}
    void Start(const std::vector<std::string>& args, const std::string& log = "") {
        ASSERT_NO_FATAL_FAILURE(StartCardsim("csl", args, log));
        ASSERT_TRUE(m_host.Open(m_link->InterfaceA(), m_link->MacA()));
    }

    Host m_host;
};

} // namespace

TEST(CardsimProcess, BadOptionsExitWithTwoAndAMessage) {
    // Each argument string is a command line the test expects cardsim to reject: zero cards, no
    // arguments at all, a port count of 9, and an unknown option.
    for (const char* args : {"--cards 0 -i lo", "", "-i lo --ports 9", "-i lo --nope"}) {
        // 2>&1 merges stderr into the pipe, so the message is found whichever stream it goes to.
        const std::string cmd = std::string(CARDSIM_PATH) + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        // pclose returns a wait status; WIFEXITED is checked first, so a process killed by a
        // signal fails the test rather than giving a meaningless exit code.
        const int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 2) << args;
        EXPECT_NE(out.find("cardsim: "), std::string::npos) << args;
    }
}

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs cardsim with args (a shell word list) and takes what it prints on both
// outputs; one that starts serving instead of answering is ended after 5 s.
Outcome RunCardsim(const std::string& args) {
    // If timeout ends cardsim, timeout itself exits with 124, which the caller sees as the status;
    // a death by signal gives -1, as does a failed popen, with empty output.
    const std::string cmd = "timeout 5 " + std::string(CARDSIM_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {-1, {}};
    }
    Outcome r{-1, {}};
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        r.out += buf;
    }
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace

TEST(CardsimProcess, VersionIsCardsimsOwnAndTheCardsWordHasAnOptionOfItsOwn) {
    // --version wins wherever it stands, even next to -i, and prints only the name and the project
    // version.
    for (const char* args : {"--version", "-i lo --version", "--version -i lo"}) {
        const Outcome r = RunCardsim(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out, std::string("cardsim ") + PROJECT_VERSION + "\n") << args;
    }
    // A command line written for the card's version word says where it went.
    const Outcome old = RunCardsim("-i lo --version 0x0200");
    // Exit 2 is the rejected-command-line status, and the message must name --card-version with
    // the value given.
    EXPECT_EQ(old.status, 2);
    EXPECT_NE(old.out.find("--card-version 0x0200"), std::string::npos) << old.out;
    // 0x10000 is one more than the largest 16-bit value.
    EXPECT_EQ(RunCardsim("-i lo --card-version 0x10000").status, 2);
}

TEST(CardsimProcess, HelpDocumentsTheCommandLine) {
    // Only stdout is read here, so the help text must go to stdout and exit 0.
    FILE* p = popen((std::string(CARDSIM_PATH) + " --help").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    EXPECT_EQ(pclose(p), 0);
    for (const char* opt :
         {"--interface",    "--cards",       "--mac-base", "--ports",      "--status-interval",
          "--info",         "--tag",         "--card-id",  "--serial",     "--date",
          "--card-version", "--type",        "--pty-dir",  "--ready-file", "--uart-buffer",
          "--tx-buffer",    "--line-timing", "--verbose",  "--version",    "SIGUSR1",
          "SIGUSR2",        "SIGHUP"}) {
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
    }
}

TEST_F(CardsimLink, AnnouncesEveryCardWithItsOwnMacAndPorts) {
    ASSERT_NO_FATAL_FAILURE(Start({"--cards", "2", "--ports", "4,2", "--status-interval", "50",
                                   "--info", "11,22,33", "--tag", "7,8"}));
    // Keyed by source MAC, so repeated status frames from one card overwrite each other; the loop
    // stops at two cards or after a 1 s wait with no status frame.
    std::map<Mac, Host::Frame> seen;
    Host::Frame f;
    while (seen.size() < 2 && m_host.Next(&f, 1000, [](const Host::Frame& x) {
        return x.kind() == 0 && x.code() == 0;
    })) {
        seen[f.src()] = f;
    }
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [mac, frame] : seen) {
        const bool first = mac == kCard0;
        ASSERT_TRUE(first || mac == kCard1);
        EXPECT_EQ(frame.dst(), (Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
        // The status payload is 168 bytes: port count at 0, info words at 4, 8 and 12, per-port
        // arrays of 16-bit stop bits at 28, data bits at 40 and parity at 52, 32-bit baud at 64,
        // interval at 88 and send status at 136, and tag words at 160 and 164.
        EXPECT_EQ(Load16(&frame.bytes[34]), 168u);
        const uint8_t* d = frame.data();
        EXPECT_EQ(Load32(d), first ? 4u : 2u);
        EXPECT_EQ(Load32(d + 4), 11u);
        EXPECT_EQ(Load32(d + 12), 33u);
        EXPECT_EQ(Load32(d + 64), 115200u); // port 0 baud
        EXPECT_EQ(Load16(d + 40), 8u);      // port 0 data bits
        EXPECT_EQ(Load32(d + 160), 7u);
        EXPECT_EQ(Load32(d + 164), 8u);
    }
    // The UARTs are published, and only those that exist.
    for (auto [card, port, exists] : {std::tuple{0, 3, true}, std::tuple{1, 1, true},
                                      std::tuple{1, 2, false}, std::tuple{0, 4, false}}) {
        // With --ports 4,2, card 0 has ports 0..3 and card 1 has ports 0..1, so (0,3) and (1,1)
        // exist while (1,2) and (0,4) do not.
        char target[256] = {};
        const bool linked = readlink(m_sim->Uart(card, port).c_str(), target, sizeof target) > 0;
        EXPECT_EQ(linked, exists) << card << "/" << port;
        if (linked) {
            EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
        }
    }
    // The ready file names the process id and, for each card, its MAC and port count.
    std::ifstream ready(m_sim->ReadyFile());
    std::stringstream text;
    text << ready.rdbuf();
    EXPECT_NE(text.str().find("pid=" + std::to_string(m_sim->Pid())), std::string::npos);
    EXPECT_NE(text.str().find("card1=02:ca:dd:15:00:01 ports=2"), std::string::npos);
}

// The pty is opened non-blocking and without becoming the controlling terminal, so reads in
// ReadFor never hang and the test process keeps its session.
TEST_F(CardsimLink, CommandsReachTheUartAndDataComesBack) {
    ASSERT_NO_FATAL_FAILURE(Start({"--cards", "2", "--ports", "4,2", "--status-interval", "50"}));
    int fd = open(m_sim->Uart(1, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    // Kind 1 code 5 is the acknowledgement; after it, cardsim's frames to this host carry MacA as
    // destination instead of broadcast, as checked below.
    ASSERT_TRUE(m_host.Send(kCard1, 1, 5, {})); // StatusAck: we are its host now
    ASSERT_TRUE(m_host.Send(kCard1, 1, 1, PortConfig(1, 2, 1, 9600)));
    ASSERT_TRUE(m_host.Send(kCard1, 0, 3, PortSend(1, "hello, card")));
    EXPECT_EQ(ReadFor(fd, 11), "hello, card");

    Host::Frame f;
    // Kind 2 is the send report; its count at 20 and entries of a 32-bit port and a 32-bit status
    // follow the header.
    ASSERT_TRUE(m_host.Next(&f, 1000, [](const Host::Frame& x) { return x.kind() == 2; }));
    EXPECT_EQ(f.src(), kCard1);
    EXPECT_EQ(f.dst(), m_link->MacA());
    EXPECT_EQ(f.code(), 7u);
    EXPECT_EQ(Load16(&f.bytes[20]), 1u); // one entry
    EXPECT_EQ(Load32(f.data()), 1u);     // port 1
    EXPECT_EQ(Load32(f.data() + 4), 4u); // sent in full

    // The pty's termios mirror the PortConfig sent above: 9600 baud, stop 2 as CSTOPB, and parity
    // 1 as PARODD.
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & PARODD, 0u);

    // Bytes a program writes on the UART come back as PortData to the host.
    const std::string back("AB\0C", 4);
    // The written data holds a NUL, so PortData must carry it by length; its payload has the same
    // port, length and bytes layout as PortSend.
    ASSERT_EQ(write(fd, back.data(), 4), 4);
    ASSERT_TRUE(
        m_host.Next(&f, 1000, [](const Host::Frame& x) { return x.kind() == 0 && x.code() == 4; }));
    EXPECT_EQ(f.src(), kCard1);
    EXPECT_EQ(f.dst(), m_link->MacA());
    EXPECT_EQ(Load16(f.data()), 1u);
    ASSERT_EQ(Load16(f.data() + 2), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 4), 4), back);

    // The status now carries the new settings and the send status.
    ASSERT_TRUE(m_host.Next(
        &f, 1000, [](const Host::Frame& x) { return x.code() == 0 && x.src() == kCard1; }));
    // Per-port offsets here are for port 1: baud at 64+4, stop bits at 28+2, parity at 52+2, and
    // send status at 136+4, which matches the 4 reported in the send report.
    EXPECT_EQ(Load32(f.data() + 64 + 4), 9600u);
    EXPECT_EQ(Load16(f.data() + 28 + 2), 2u);
    EXPECT_EQ(Load16(f.data() + 52 + 2), 1u);
    EXPECT_EQ(Load32(f.data() + 136 + 4), 4u);
    close(fd);
}

TEST_F(CardsimLink, IgnoresBrokenFramesAndOtherCardsCommands) {
    ASSERT_NO_FATAL_FAILURE(Start({"--cards", "2", "--ports", "1", "--status-interval", "50"}));
    int fd0 = open(m_sim->Uart(0, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int fd1 = open(m_sim->Uart(1, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd0, 0);
    ASSERT_GE(fd1, 0);
    // Three frames card 0 must ignore: a broken payload checksum, a port that does not exist, and
    // an unknown kind 1 code.
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, "bad"), /*breakChecksum=*/true));
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(5, "nope"))); // no such port
    ASSERT_TRUE(m_host.Send(kCard0, 1, 0x77, {1, 2, 3}));        // raw record: logged only
    ASSERT_TRUE(m_host.Send(kCard1, 0, 3, PortSend(0, "card1")));
    // The good frame for card 1 is sent last, so by the time its text arrives the earlier frames
    // have been taken, and the short 200 ms wait on card 0 then shows it wrote nothing.
    EXPECT_EQ(ReadFor(fd1, 5), "card1");
    EXPECT_EQ(ReadFor(fd0, 1, 200), "");
    close(fd0);
    close(fd1);
}

TEST_F(CardsimLink, FallsSilentAndResumesOnSignals) {
    ASSERT_NO_FATAL_FAILURE(Start({"--status-interval", "50", "--ports", "1"}));
    Host::Frame f;
    auto status = [](const Host::Frame& x) { return x.code() == 0 && x.kind() == 0; };
    ASSERT_TRUE(m_host.Next(&f, 500, status));
    // SIGUSR1 makes cardsim stop sending status frames and stop acting on commands, as the "lost"
    // send below shows.
    ASSERT_TRUE(m_sim->Signal(SIGUSR1));
    // Drain what was in flight, then expect quiet.
    m_host.Next(&f, 60, status);
    // The 60 ms wait just before this swallows a status frame that may have been sent before the
    // signal took effect; only then is a 300 ms silence expected.
    EXPECT_FALSE(m_host.Next(&f, 300, status));
    int fd = open(m_sim->Uart(0, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, "lost")));
    EXPECT_EQ(ReadFor(fd, 4, 200), "");
    // After SIGUSR2 a status frame must follow within 200 ms, and commands are acted on again.
    const auto before = Clock::now();
    ASSERT_TRUE(m_sim->Signal(SIGUSR2));
    ASSERT_TRUE(m_host.Next(&f, 500, status));
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(200));
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, "heard")));
    EXPECT_EQ(ReadFor(fd, 5), "heard");
    close(fd);
}

TEST_F(CardsimLink, CleanStopRemovesLinksAndReadyFile) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2"}));
    const std::string link0 = m_sim->Uart(0, 0);
    ASSERT_EQ(access(m_sim->ReadyFile().c_str(), F_OK), 0);
    // Stop returns cardsim's exit status; 0 means a clean exit. lstat is used because the link
    // itself must be gone, not just its target.
    EXPECT_EQ(m_sim->Stop(), 0);
    struct stat st {};
    EXPECT_NE(lstat(link0.c_str(), &st), 0);
    EXPECT_NE(access(m_sim->ReadyFile().c_str(), F_OK), 0);
    EXPECT_NE(access(m_sim->PtyDir().c_str(), F_OK), 0); // empty, so removed
}

// Needs root only for the network namespaces. The planted symlink uses the same name cardsim gives
// card 0 port 0, pointing at a system file.
TEST(CardsimPublish, ReplacesAPlantedLinkAndRefusesAForeignDirectory) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    std::string why;
    auto link = VethLink::Create("csp", &why);
    ASSERT_NE(link, nullptr) << why;
    testsupport::TempDir scratch("cardsim-plant");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = (scratch.path / "pty").string();
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string planted = dir + "/card0-uart0";
    ASSERT_EQ(symlink("/etc/hostname", planted.c_str()), 0);
    auto sim = CardsimRunner::Start(CARDSIM_PATH, *link, {"--ports", "1", "--pty-dir", dir}, &why);
    ASSERT_NE(sim, nullptr) << why;
    char target[256] = {};
    // cardsim replaced the planted link with its own link into /dev/pts rather than following it.
    ASSERT_GT(readlink(planted.c_str(), target, sizeof target), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    EXPECT_EQ(sim->Stop(), 0);
    // The planted target was never written through.
    struct stat st {};
    EXPECT_EQ(stat("/etc/hostname", &st), 0);

    // A directory that others may write to is refused.
    const std::string open = (scratch.path / "open").string();
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // The chmod is needed because mkdir's mode is reduced by the umask, and the directory must
    // really be writable by others.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // Spawned straight in namespace B so its exit status can be read; 1 is the status expected for
    // a refused directory, unlike 2 for bad options.
    const pid_t pid = link->SpawnInB({CARDSIM_PATH, "-i", link->InterfaceB(), "--pty-dir", open});
    EXPECT_EQ(WaitChild(pid), 1);
    // Refused, so left alone: not removed even though it is empty.
    EXPECT_EQ(access(open.c_str(), F_OK), 0);
}

TEST_F(CardsimLink, PortDataIsBroadcastUntilAHostSpeaks) {
    // A host that knew the card before cardsim restarted sends no
    // acknowledgement; its data must reach it all the same.
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2", "--status-interval", "1000"}));
    // A long status interval keeps status frames from crowding the port data that this test waits
    // for.
    int fd = open(m_sim->Uart(0, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto portData = [](const Host::Frame& x) { return x.kind() == 0 && x.code() == 4; };
    // Written before any acknowledgement, so its PortData goes to the broadcast address.
    ASSERT_EQ(write(fd, "early", 5), 5);
    Host::Frame f;
    ASSERT_TRUE(m_host.Next(&f, 1000, portData));
    EXPECT_EQ(f.dst(), (Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 4), 5), "early");
    ASSERT_TRUE(m_host.Send(kCard0, 1, 5, {}));
    // cardsim handles frames in order: once data sent behind the
    // acknowledgement is out on the UART, the acknowledgement was taken.
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(1, "!")));
    ASSERT_EQ(ReadFor(fd, 1), "!");
    // Once the acknowledgement has been taken, the next PortData goes to this host's own MAC.
    ASSERT_EQ(write(fd, "late", 4), 4);
    ASSERT_TRUE(m_host.Next(&f, 1000, portData));
    EXPECT_EQ(f.dst(), m_link->MacA());
    close(fd);
}

TEST_F(CardsimLink, VerboseLogNamesEveryRecordAndIntervalIsReported) {
    // mkstemp creates a unique file that is closed at once, so only its name is passed to cardsim
    // as the log path; it is unlinked after reading.
    char tmpl[] = "/tmp/cardsim-log-XXXXXX";
    const int logFd = mkstemp(tmpl);
    ASSERT_GE(logFd, 0);
    close(logFd);
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2", "--status-interval", "50", "--verbose"}, tmpl));

    // Both payloads are two 32-bit words, port then value: PortMode is code 6 and PortInterval is
    // code 2.
    std::vector<uint8_t> mode(8, 0);
    Store32(&mode[0], 1);
    Store32(&mode[4], 2);
    std::vector<uint8_t> interval(8, 0);
    Store32(&interval[0], 1);
    Store32(&interval[4], 20);
    ASSERT_TRUE(m_host.Send(kCard0, 1, 6, mode));
    ASSERT_TRUE(m_host.Send(kCard0, 1, 2, interval));
    // Code 0x77 is 119 in decimal, the value the verbose log prints.
    ASSERT_TRUE(m_host.Send(kCard0, 1, 0x77, {1, 2, 3}));
    ASSERT_TRUE(m_host.Send(kCard0, 1, 1, PortConfig(7, 1, 0, 9600))); // no port 7
    Host::Frame f;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    bool reported = false;
    // Polls status frames for up to 1 s until port 1's interval, at 88+4, reads 20.
    while (!reported && Clock::now() < deadline && m_host.Next(&f, 200, [](const Host::Frame& x) {
        return x.code() == 0 && x.kind() == 0;
    })) {
        reported = Load32(f.data() + 88 + 4) == 20;
    }
    EXPECT_TRUE(reported) << "PortInterval not reported in CardStatus";
    // Stopping cardsim before reading means its log is complete.
    m_sim->Stop();
    std::ifstream in(tmpl);
    std::stringstream text;
    text << in.rdbuf();
    unlink(tmpl);
    for (const char* line :
         {"card0 <- PortMode port=1 mode=2", "card0 <- PortInterval port=1 interval=20",
          "card0 <- raw record code=119 length=3: 01 02 03", "PortConfig for port 7 ignored",
          "card0 -> CardStatus"}) {
        EXPECT_NE(text.str().find(line), std::string::npos) << line;
    }
}

TEST_F(CardsimLink, EndsWithAnErrorWhenItsInterfaceIsRemoved) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "1", "--status-interval", "20"}));
    const std::string link0 = m_sim->Uart(0, 0);
    // Removing the veth pair takes cardsim's interface away; cardsim must exit with 1 within 2 s
    // and still remove its UART links.
    ASSERT_TRUE(m_link->RemovePair());
    EXPECT_EQ(m_sim->WaitExit(2000), 1);
    struct stat st {};
    EXPECT_NE(lstat(link0.c_str(), &st), 0) << "links are removed on this way out too";
}

namespace {

// One line of cardsim's -v log for a chunk the line sent.
struct LineChunk {
    // time is seconds on cardsim's own log clock; bits is bits per character on the line.
    double time;
    int port;
    size_t n;
    unsigned baud;
    unsigned bits;
};

std::vector<LineChunk> LineChunks(const std::string& log, int card) {
    std::vector<LineChunk> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        LineChunk c{};
        int k = -1;
        size_t waiting = 0;
        // All seven fields must match for a line to count, so waiting is parsed only to make that
        // so; lines for other cards or of other forms are skipped.
        if (std::sscanf(line.c_str(),
                        "%lf card%d -> line port=%d n=%zu baud=%u bits=%u waiting=%zu", &c.time, &k,
                        &c.port, &c.n, &c.baud, &c.bits, &waiting) == 7 &&
            k == card) {
            out.push_back(c);
        }
    }
    return out;
}

// The time of the first log line that holds text, or -1.
double TimeOf(const std::string& log, const std::string& text) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) {
            // The matching line must begin with its timestamp, since std::stod parses the leading
            // number and throws if there is none.
            return std::stod(line);
        }
    }
    return -1;
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Stepping by 7, which is coprime with 256, runs through all 256 byte values every 256
        // bytes; i/251 adds a slow drift so a long pattern does not repeat every 256 bytes, and
        // distinct seeds give sends that can be told apart.
        s[i] = static_cast<char>((i * 7 + seed * 31 + i / 251) & 0xFF);
    }
    return s;
}

} // namespace

TEST_F(CardsimLink, UartSendsAtItsLineRate) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "1", "--status-interval", "1000", "--verbose"}));
    // The raw line gives back the bytes unchanged, so the received data can be compared with what
    // was sent byte for byte.
    const int fd = OpenRawLine(m_sim->Uart(0, 0));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(m_host.Send(kCard0, 1, 1, PortConfig(0, 1, 0, 9600)));
    const std::string sent = Pattern(2048, 1);
    const auto start = Clock::now();
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, sent.substr(0, 1024))));
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, sent.substr(1024))));
    const std::string got = ReadFor(fd, sent.size(), 10000);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    EXPECT_EQ(got, sent);
    // 2048 characters of 10 bits at 9600 baud: 2.133 s on the line.
    const double lineTime = 2048 * 10 / 9600.0;
    // The 50 ms margin allows for clock and scheduling skew; finishing much sooner would mean the
    // line outran 9600 baud.
    EXPECT_GT(elapsed, lineTime - 0.05);

    // cardsim's log shows the same, chunk by chunk, on its own clock: never
    // ahead of the line, and done within its line time (and a margin for a
    // loaded machine).
    m_sim->Stop();
    const std::string log = m_sim->Log();
    const double first = TimeOf(log, "card0 <- PortSend port=0 n=1024");
    ASSERT_GE(first, 0) << log;
    size_t out = 0;
    double last = first;
    for (const LineChunk& c : LineChunks(log, 0)) {
        out += c.n;
        last = c.time;
        EXPECT_EQ(c.baud, 9600u);
        EXPECT_EQ(c.bits, 10u);
        // At 9600 baud and 10 bits a character the line moves 960 characters a second; the +1
        // allows for the character in progress. Example: 0.5 s after the first PortSend at most
        // 481 bytes may have gone.
        EXPECT_LE(static_cast<double>(out), (c.time - first) * 960 + 1) << "ahead of the line";
    }
    EXPECT_EQ(out, sent.size());
    // At least the full line time minus 2 ms must pass between the first PortSend and the last
    // chunk, and at most 1.5 s more.
    EXPECT_GE(last - first, lineTime - 0.002);
    EXPECT_LT(last - first, lineTime + 1.5);
}

TEST_F(CardsimLink, BytesWaitingAtARateChangeGoOutAtTheNewRateAndTheLogShowsWhich) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2", "--status-interval", "1000", "--verbose"}));
    const int fd = OpenRawLine(m_sim->Uart(0, 1));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(m_host.Send(kCard0, 1, 1, PortConfig(1, 1, 0, 9600)));
    // 200 characters of 10 bits at 9600 baud take about 0.208 s, so the PortConfig sent right
    // after lands while bytes still wait.
    const std::string sent = Pattern(200, 2); // 208 ms at 9600
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(1, sent)));
    // Parity 1 is odd, so from the change on each character has 11 bits: start, 8 data, parity and
    // stop.
    ASSERT_TRUE(m_host.Send(kCard0, 1, 1, PortConfig(1, 1, 1, 115200)));
    EXPECT_EQ(ReadFor(fd, sent.size(), 3000), sent);
    close(fd);
    m_sim->Stop();
    const std::string log = m_sim->Log();
    const double change = TimeOf(log, "card0 <- PortConfig port=1 baud=115200");
    const double begin = TimeOf(log, "card0 <- PortSend port=1 n=200");
    ASSERT_GE(change, 0) << log;
    ASSERT_GE(begin, 0) << log;
    size_t slow = 0;
    size_t fast = 0;
    for (const LineChunk& c : LineChunks(log, 0)) {
        EXPECT_EQ(c.port, 1);
        // Chunks logged at or before the change time count as slow; all later ones must already
        // use the new rate and framing.
        if (c.time <= change) {
            EXPECT_EQ(c.baud, 9600u);
            EXPECT_EQ(c.bits, 10u);
            slow += c.n;
        } else {
            EXPECT_EQ(c.baud, 115200u);
            EXPECT_EQ(c.bits, 11u); // odd parity from the change on
            fast += c.n;
        }
    }
    EXPECT_EQ(slow + fast, sent.size());
    // The slow bytes must fit the time between the PortSend and the change at 960 characters a
    // second.
    EXPECT_LE(static_cast<double>(slow), (change - begin) * 960 + 1);
    EXPECT_GT(fast, 0u) << "the change came while bytes still waited:\n" << log;
}

// A card takes each frame as it comes. cardsim, kept from running (a loaded
// machine, here SIGSTOP), reads two sends together: the second came after
// the line had sent all of the first, so both fit its 1 KiB buffer.
TEST_F(CardsimLink, SendsReadLateTakeEffectAsWhenTheyArrived) {
    ASSERT_NO_FATAL_FAILURE(
        Start({"--ports", "1", "--status-interval", "1000", "--tx-buffer", "1024"}));
    const int fd = OpenRawLine(m_sim->Uart(0, 0));
    ASSERT_GE(fd, 0);
    // 1000 characters of 10 bits at 115200 baud take about 87 ms, less than the 150 ms gap before
    // the second send.
    const std::string first = Pattern(1000, 20); // 87 ms at 115200
    const std::string second = Pattern(1000, 21);
    // SIGSTOP holds both frames in the socket until SIGCONT, so cardsim reads them together;
    // together they are 2000 bytes, more than the 1 KiB buffer.
    ASSERT_TRUE(m_sim->Signal(SIGSTOP));
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, first)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, second)));
    ASSERT_TRUE(m_sim->Signal(SIGCONT));
    const std::string got = ReadFor(fd, 2000, 5000);
    close(fd);
    EXPECT_EQ(got.size(), 2000u) << "lost to a buffer full only as cardsim read it";
    EXPECT_TRUE(got == first + second);
}

TEST_F(CardsimLink, TransmitBufferOverflowIsDroppedCountedAndReported) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "1", "--status-interval", "100", "--verbose"}));
    const int fd = OpenRawLine(m_sim->Uart(0, 0));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(m_host.Send(kCard0, 1, 5, {})); // we are its host
    // Six full sends at 115200 into the default 4096-byte buffer: about 2 KiB
    // cannot fit.
    std::vector<std::string> sends;
    // 6 sends of 1024 bytes come to 6144 bytes against a 4096-byte buffer that drains only at the
    // line rate.
    for (unsigned i = 0; i < 6; ++i) {
        sends.push_back(Pattern(1024, 10 + i));
        ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, sends.back())));
    }
    uint32_t status = 0;
    Host::Frame f;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(m_host.Next(&f, 1000, [](const Host::Frame& x) { return x.kind() == 2; }));
        // The send status word holds a lost-byte count above bit 8 and a status code in the low 8
        // bits; the count is cumulative, so it must never fall from one report to the next.
        EXPECT_GE(Load32(f.data() + 4) >> 8, status >> 8) << "the lost count only grows";
        status = Load32(f.data() + 4);
    }
    const uint32_t lost = status >> 8;
    // std::min keeps the expected count from wrapping if more than everything were counted as
    // lost; the 200 ms read after it must find nothing more.
    std::string got = ReadFor(fd, 6 * 1024 - std::min<size_t>(lost, 6 * 1024), 3000);
    got += ReadFor(fd, 1, 200); // and nothing after
    close(fd);
    EXPECT_EQ(status & 0xFF, 6u) << "the last send did not fit whole";
    EXPECT_GT(lost, 1000u);
    EXPECT_EQ(got.size() + lost, 6 * 1024u) << "every byte is either out or counted as lost";
    // What went out is, send by send, the front of each send, in order.
    size_t at = 0;
    // Matches, for each send in order, the longest run of its leading bytes at the current
    // position; got passes only if it is nothing but such prefixes end to end. Example: all of
    // send 1 plus 500 bytes of send 2 ends with at at 1524.
    for (const std::string& s : sends) {
        size_t n = 0;
        while (at + n < got.size() && n < s.size() && got[at + n] == s[n]) {
            ++n;
        }
        at += n;
    }
    EXPECT_EQ(at, got.size()) << "bytes out of order or made up";
    // The periodic status carries the same word.
    ASSERT_TRUE(m_host.Next(&f, 1000, [](const Host::Frame& x) { return x.code() == 0; }));
    EXPECT_EQ(Load32(f.data() + 136), status);
    m_sim->Stop();
    EXPECT_NE(m_sim->Log().find("transmit buffer full (4096 bytes)"), std::string::npos);
}

TEST_F(CardsimLink, AFloodOnItsSocketLosesNoMarkerUncounted) {
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "1", "--status-interval", "1000"}));
    const int fd = OpenRawLine(m_sim->Uart(0, 0));
    ASSERT_GE(fd, 0);
    // Each marker goes out of the UART behind a burst of full frames that
    // cardsim must check and take apart (raw records, logged only with -v).
    const std::vector<uint8_t> bulk(1460, 0x5A);
    // Each marker follows 200 raw records whose 1460-byte payloads fill 1500-byte frames, so
    // 10,000 such frames come in all.
    constexpr int kMarkers = 50;
    std::string expected;
    for (int m = 0; m < kMarkers; ++m) {
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(m_host.Send(kCard0, 1, 0x77, bulk));
        }
        char marker[8];
        // Markers read <00> to <49>, four characters each, so 200 bytes are expected on the line.
        std::snprintf(marker, sizeof marker, "<%02d>", m);
        ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, marker)));
        expected += marker;
    }
    const std::string got = ReadFor(fd, expected.size(), 5000);
    close(fd);
    EXPECT_EQ(m_sim->Stop(), 0);
    int missing = 0;
    for (int m = 0; m < kMarkers; ++m) {
        char marker[8];
        std::snprintf(marker, sizeof marker, "<%02d>", m);
        missing += got.find(marker) == std::string::npos ? 1 : 0;
    }
    // Whatever the kernel dropped, cardsim says so at exit.
    const std::string log = m_sim->Log();
    // If cardsim prints no drop line, dropped stays 0 and any missing marker fails the test.
    unsigned long long dropped = 0;
    if (const size_t at = log.find("frames dropped by the kernel: "); at != std::string::npos) {
        // 30 is the length of the searched text, so parsing starts at the count.
        dropped = std::stoull(log.substr(at + 30));
    }
    // A marker may be lost only if the kernel dropped at least as many frames as markers are
    // missing and cardsim counted them.
    EXPECT_LE(static_cast<unsigned long long>(missing), dropped)
        << missing << " of " << kMarkers << " markers lost, " << dropped
        << " frames counted as dropped\n"
        << log;
}
