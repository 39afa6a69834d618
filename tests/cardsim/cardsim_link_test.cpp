// SPDX-License-Identifier: MIT
// cardsim as a card on a real link: a raw-socket host in namespace A speaks
// the card link protocol to cardsim in namespace B.
#include "bytes.h"
#include "cardsim_fixture.h"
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

const Mac kCard0{0x02, 0xca, 0xdd, 0x15, 0x00, 0x00};
const Mac kCard1{0x02, 0xca, 0xdd, 0x15, 0x00, 0x01};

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

    bool Send(const Mac& card, uint16_t kind, uint16_t code, const std::vector<uint8_t>& data,
              bool breakChecksum = false) {
        std::vector<uint8_t> f(40, 0);
        std::copy(card.begin(), card.end(), f.begin());
        std::copy(m_self.begin(), m_self.end(), f.begin() + 6);
        f[12] = 0xA5;
        f[13] = 0x5A;
        Store16(&f[14], 0x1234);
        Store16(&f[16], m_seq++);
        Store16(&f[18], kind);
        Store16(&f[20], 1);
        Store16(&f[30], Sum(f.data(), 15));
        Store16(&f[32], code);
        Store16(&f[34], static_cast<uint32_t>(data.size()));
        f.insert(f.end(), data.begin(), data.end());
        if (f.size() % 2 != 0) {
            f.push_back(0);
        }
        Store16(&f[38], static_cast<uint16_t>(Sum(&f[40], (data.size() + 1) / 2) +
                                              (breakChecksum ? 1 : 0)));
        f.resize(std::max<size_t>(f.size(), 60), 0);
        return send(m_fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
    }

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
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            uint8_t buf[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 40 || from.sll_pkttype == PACKET_OUTGOING) {
                continue;
            }
            Frame f{std::vector<uint8_t>(buf, buf + n)};
            const uint16_t length = Load16(&buf[34]);
            const bool valid = Sum(buf, 15) == Load16(&buf[30]) && Load16(&buf[14]) == 0x1234 &&
                               (f.kind() == 2 || (40u + length <= static_cast<size_t>(n) &&
                                                  Sum(&buf[40], length / 2) == Load16(&buf[38])));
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
    uint16_t m_seq = 0;
};

std::vector<uint8_t> PortConfig(uint16_t port, uint16_t stop, uint16_t parity, uint32_t baud) {
    std::vector<uint8_t> d(12, 0);
    Store16(&d[0], port);
    Store16(&d[2], stop);
    Store16(&d[4], 8);
    Store16(&d[6], parity);
    Store32(&d[8], baud);
    return d;
}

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
    for (const char* args : {"--cards 0 -i lo", "", "-i lo --ports 9", "-i lo --nope"}) {
        const std::string cmd = std::string(CARDSIM_PATH) + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        const int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 2) << args;
        EXPECT_NE(out.find("cardsim: "), std::string::npos) << args;
    }
}

TEST(CardsimProcess, HelpDocumentsTheCommandLine) {
    FILE* p = popen((std::string(CARDSIM_PATH) + " --help").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    EXPECT_EQ(pclose(p), 0);
    for (const char* opt :
         {"--interface", "--cards", "--mac-base", "--ports", "--status-interval", "--info", "--tag",
          "--card-id", "--serial", "--date", "--version", "--type", "--pty-dir", "--ready-file",
          "--uart-buffer", "--verbose", "SIGUSR1", "SIGUSR2", "SIGHUP"}) {
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
    }
}

TEST_F(CardsimLink, AnnouncesEveryCardWithItsOwnMacAndPorts) {
    ASSERT_NO_FATAL_FAILURE(Start({"--cards", "2", "--ports", "4,2", "--status-interval", "50",
                                   "--info", "11,22,33", "--tag", "7,8"}));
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
        char target[256] = {};
        const bool linked = readlink(m_sim->Uart(card, port).c_str(), target, sizeof target) > 0;
        EXPECT_EQ(linked, exists) << card << "/" << port;
        if (linked) {
            EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
        }
    }
    std::ifstream ready(m_sim->ReadyFile());
    std::stringstream text;
    text << ready.rdbuf();
    EXPECT_NE(text.str().find("pid=" + std::to_string(m_sim->Pid())), std::string::npos);
    EXPECT_NE(text.str().find("card1=02:ca:dd:15:00:01 ports=2"), std::string::npos);
}

TEST_F(CardsimLink, CommandsReachTheUartAndDataComesBack) {
    ASSERT_NO_FATAL_FAILURE(Start({"--cards", "2", "--ports", "4,2", "--status-interval", "50"}));
    int fd = open(m_sim->Uart(1, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(m_host.Send(kCard1, 1, 5, {})); // StatusAck: we are its host now
    ASSERT_TRUE(m_host.Send(kCard1, 1, 1, PortConfig(1, 2, 1, 9600)));
    ASSERT_TRUE(m_host.Send(kCard1, 0, 3, PortSend(1, "hello, card")));
    EXPECT_EQ(ReadFor(fd, 11), "hello, card");

    Host::Frame f;
    ASSERT_TRUE(m_host.Next(&f, 1000, [](const Host::Frame& x) { return x.kind() == 2; }));
    EXPECT_EQ(f.src(), kCard1);
    EXPECT_EQ(f.dst(), m_link->MacA());
    EXPECT_EQ(f.code(), 7u);
    EXPECT_EQ(Load16(&f.bytes[20]), 1u); // one entry
    EXPECT_EQ(Load32(f.data()), 1u);     // port 1
    EXPECT_EQ(Load32(f.data() + 4), 4u); // sent in full

    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & PARODD, 0u);

    // Bytes a program writes on the UART come back as PortData to the host.
    const std::string back("AB\0C", 4);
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
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, "bad"), /*breakChecksum=*/true));
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(5, "nope"))); // no such port
    ASSERT_TRUE(m_host.Send(kCard0, 1, 0x77, {1, 2, 3}));        // raw record: logged only
    ASSERT_TRUE(m_host.Send(kCard1, 0, 3, PortSend(0, "card1")));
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
    ASSERT_TRUE(m_sim->Signal(SIGUSR1));
    // Drain what was in flight, then expect quiet.
    m_host.Next(&f, 60, status);
    EXPECT_FALSE(m_host.Next(&f, 300, status));
    int fd = open(m_sim->Uart(0, 0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(m_host.Send(kCard0, 0, 3, PortSend(0, "lost")));
    EXPECT_EQ(ReadFor(fd, 4, 200), "");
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
    EXPECT_EQ(m_sim->Stop(), 0);
    struct stat st {};
    EXPECT_NE(lstat(link0.c_str(), &st), 0);
    EXPECT_NE(access(m_sim->ReadyFile().c_str(), F_OK), 0);
    EXPECT_NE(access(m_sim->PtyDir().c_str(), F_OK), 0); // empty, so removed
}

TEST(CardsimPublish, ReplacesAPlantedLinkAndRefusesAForeignDirectory) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    std::string why;
    auto link = VethLink::Create("csp", &why);
    ASSERT_NE(link, nullptr) << why;
    char tmpl[] = "/tmp/cardsim-plant-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/pty";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string planted = dir + "/card0-uart0";
    ASSERT_EQ(symlink("/etc/hostname", planted.c_str()), 0);
    auto sim = CardsimRunner::Start(CARDSIM_PATH, *link, {"--ports", "1", "--pty-dir", dir}, &why);
    ASSERT_NE(sim, nullptr) << why;
    char target[256] = {};
    ASSERT_GT(readlink(planted.c_str(), target, sizeof target), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    EXPECT_EQ(sim->Stop(), 0);
    // The planted target was never written through.
    struct stat st {};
    EXPECT_EQ(stat("/etc/hostname", &st), 0);

    // A directory that others may write to is refused.
    const std::string open = std::string(tmpl) + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const pid_t pid = link->SpawnInB({CARDSIM_PATH, "-i", link->InterfaceB(), "--pty-dir", open});
    EXPECT_EQ(WaitChild(pid), 1);
    // Refused, so left alone: not removed even though it is empty.
    EXPECT_EQ(access(open.c_str(), F_OK), 0);
    std::filesystem::remove_all(tmpl);
}

TEST_F(CardsimLink, PortDataIsBroadcastUntilAHostSpeaks) {
    // A host that knew the card before cardsim restarted sends no
    // acknowledgement; its data must reach it all the same.
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2", "--status-interval", "1000"}));
    int fd = open(m_sim->Uart(0, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto portData = [](const Host::Frame& x) { return x.kind() == 0 && x.code() == 4; };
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
    ASSERT_EQ(write(fd, "late", 4), 4);
    ASSERT_TRUE(m_host.Next(&f, 1000, portData));
    EXPECT_EQ(f.dst(), m_link->MacA());
    close(fd);
}

TEST_F(CardsimLink, VerboseLogNamesEveryRecordAndIntervalIsReported) {
    char tmpl[] = "/tmp/cardsim-log-XXXXXX";
    const int logFd = mkstemp(tmpl);
    ASSERT_GE(logFd, 0);
    close(logFd);
    ASSERT_NO_FATAL_FAILURE(Start({"--ports", "2", "--status-interval", "50", "--verbose"}, tmpl));

    std::vector<uint8_t> mode(8, 0);
    Store32(&mode[0], 1);
    Store32(&mode[4], 2);
    std::vector<uint8_t> interval(8, 0);
    Store32(&interval[0], 1);
    Store32(&interval[4], 20);
    ASSERT_TRUE(m_host.Send(kCard0, 1, 6, mode));
    ASSERT_TRUE(m_host.Send(kCard0, 1, 2, interval));
    ASSERT_TRUE(m_host.Send(kCard0, 1, 0x77, {1, 2, 3}));
    ASSERT_TRUE(m_host.Send(kCard0, 1, 1, PortConfig(7, 1, 0, 9600))); // no port 7
    Host::Frame f;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    bool reported = false;
    while (!reported && Clock::now() < deadline && m_host.Next(&f, 200, [](const Host::Frame& x) {
        return x.code() == 0 && x.kind() == 0;
    })) {
        reported = Load32(f.data() + 88 + 4) == 20;
    }
    EXPECT_TRUE(reported) << "PortInterval not reported in CardStatus";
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
    ASSERT_TRUE(m_link->RemovePair());
    EXPECT_EQ(m_sim->WaitExit(2000), 1);
    struct stat st {};
    EXPECT_NE(lstat(link0.c_str(), &st), 0) << "links are removed on this way out too";
}
