// SPDX-License-Identifier: MIT
// Adapters that come and go while the library is loaded, against cardsim: a
// link that is down at load and comes up, a link made after load, and one
// deleted and made again many times (a USB adapter replugged). Each time the
// card must carry bytes both ways within 3 s on the port numbers it had, and
// the replugging must not leave descriptors, threads or memory behind.
#include "line_pattern.h"
#include "wire_support.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace cardlinktest {
namespace {

constexpr int kBackWithinMs = 3000;

testsupport::PortInbox g_box;
void Collect(uint32_t userData, const uint8_t* data, int32_t count) {
    g_box.Add(userData, data, count);
}

bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

int CountEntries(const char* folder) {
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool Contains(const Bytes& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

class AdaptersTest : public LinnetTest {
protected:
    AdaptersTest() : LinnetTest(LINNET_PATH) {}
    bool Ready() {
        g_box.Clear();
        return RunInsideNamespaceA();
    }
    void TearDown() override {
        if (m_uart >= 0) {
            close(m_uart);
        }
    }

    // Waits for the card, binds the callback of its first port and keeps
    // the port and the card's MAC.
    ::testing::AssertionResult FindCard(const testsupport::CardsimRunner& sim) {
        if (!WaitUntil([&] { return m_lib.GetCardNum() == 1; }, kBackWithinMs)) {
            return ::testing::AssertionFailure() << "the card did not come online";
        }
        m_port = m_lib.GetPortFromIndex(0);
        if (m_lib.SetCallback(m_port, &Collect, 7) != LINNET_OK ||
            m_lib.LinnetGetCardMac(m_port, m_mac) != LINNET_OK) {
            return ::testing::AssertionFailure() << "port " << m_port << " refused";
        }
        m_uart = OpenUart(sim.Uart(0, 0));
        if (m_uart < 0) {
            return ::testing::AssertionFailure() << "cannot open " << sim.Uart(0, 0);
        }
        return ::testing::AssertionSuccess();
    }

    // Bytes both ways through the card's first UART, each repeated until
    // seen: right after a link comes back a frame may go before the capture
    // is open. Fails when either direction is not through within 3 s or the
    // card holds other port numbers than it had.
    ::testing::AssertionResult CarriesBytes(const std::string& tag) {
        const auto start = Clock::now();
        const std::string in = "in-" + tag + ";";
        const std::string out = "out-" + tag + ";";
        Bytes line;
        bool inSeen = false;
        bool outSeen = false;
        while (!(inSeen && outSeen) && MsSince(start) < kBackWithinMs) {
            if (!inSeen) {
                [[maybe_unused]] ssize_t n = write(m_uart, in.data(), in.size());
            }
            if (!outSeen) {
                m_lib.Send(m_port, reinterpret_cast<const uint8_t*>(out.data()),
                           static_cast<int32_t>(out.size()));
            }
            const Bytes got = ReadFor(m_uart, out.size(), 50);
            line.insert(line.end(), got.begin(), got.end());
            inSeen = inSeen || Contains(g_box.Bytes(), in);
            outSeen = outSeen || Contains(line, out);
        }
        if (!inSeen || !outSeen) {
            return ::testing::AssertionFailure()
                   << tag << ": after " << MsSince(start) << " ms, card to library "
                   << (inSeen ? "through" : "not through") << ", library to card "
                   << (outSeen ? "through" : "not through");
        }
        uint8_t mac[6] = {};
        if (m_lib.GetPortFromIndex(0) != m_port || m_lib.GetPortNum() != 2 ||
            m_lib.LinnetGetCardMac(m_port, mac) != LINNET_OK || std::memcmp(mac, m_mac, 6) != 0) {
            return ::testing::AssertionFailure()
                   << tag << ": the card now starts at port " << m_lib.GetPortFromIndex(0) << " of "
                   << m_lib.GetPortNum() << ", it had " << m_port << " of 2";
        }
        return ::testing::AssertionSuccess();
    }

    // The library's record of the named adapter; false when it has none.
    bool AdapterInfo(const std::string& name, LinnetAdapterInfo* info) {
        const int32_t count = m_lib.LinnetGetAdapterCount();
        for (int32_t i = 0; i < count; ++i) {
            if (m_lib.LinnetGetAdapterInfo(i, info) == LINNET_OK && name == info->name) {
                return true;
            }
        }
        return false;
    }
    bool AdapterOpen(const std::string& name) {
        LinnetAdapterInfo info{};
        return AdapterInfo(name, &info) && info.open == 1;
    }

    int32_t m_port = -1;
    uint8_t m_mac[6] = {};
    int m_uart = -1;
};

// A link of its own in this namespace, to a namespace where cardsim serves
// a bridge the far end is a port of: the link can go and come back while the
// card stays up, as a replugged adapter does.
class ReplugLink {
public:
    ~ReplugLink() {
        m_sim.reset();
        Unplug();
        Shell("ip netns del " + m_ns);
    }
    bool Start(std::string* why) {
        const std::string id = std::to_string(getpid());
        m_ns = "lnr" + id;
        m_here = "lnr" + id + "h";
        m_there = "lnr" + id + "c";
        if (!Shell("ip netns add " + m_ns) || !Shell("ip -n " + m_ns + " link set lo up") ||
            !Shell("ip -n " + m_ns + " link add br0 type bridge") ||
            !Shell("ip -n " + m_ns + " link set br0 up") || !Plug()) {
            *why = "could not make the link to " + m_ns;
            return false;
        }
        m_sim = std::make_unique<testsupport::CardsimRunner>();
        return m_sim->Launch(
            CARDSIM_PATH, m_ns, "br0",
            {"--ports", "2", "--status-interval", "50", "--mac-base", "02:ca:dd:15:03:00"}, why);
    }
    bool Plug() const {
        return Shell("ip link add " + m_here + " type veth peer name " + m_there + " netns " +
                     m_ns + " && ip -n " + m_ns + " link set " + m_there +
                     " master br0 up && ip link set " + m_here + " up");
    }
    bool Unplug() const { return Shell("ip link del " + m_here); }
    const std::string& Name() const { return m_here; }
    const testsupport::CardsimRunner& Sim() const { return *m_sim; }

private:
    std::string m_ns, m_here, m_there;
    std::unique_ptr<testsupport::CardsimRunner> m_sim;
};

TEST_F(AdaptersTest, LinkDownAtLoadIsOpenedWhenItComesUpAndSurvivesAFlap) {
    if (!Ready()) {
        return;
    }
    CardsimRunner sim;
    std::string why;
    ASSERT_TRUE(sim.StartOnLinkB(CARDSIM_PATH, {"--ports", "2", "--status-interval", "50"}, &why))
        << why;
    const std::string link = testsupport::LinkInterfaceA();
    ASSERT_TRUE(Shell("ip link set " + link + " down"));
    ASSERT_TRUE(Load());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(m_lib.GetCardNum(), 0) << "a link that is down hears no card";
    EXPECT_FALSE(AdapterOpen(link));

    ASSERT_TRUE(Shell("ip link set " + link + " up"));
    ASSERT_TRUE(FindCard(sim));
    ASSERT_TRUE(CarriesBytes("up"));
    EXPECT_TRUE(AdapterOpen(link));

    // Down and up again while open: the capture hears the card again.
    ASSERT_TRUE(Shell("ip link set " + link + " down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Shell("ip link set " + link + " up"));
    EXPECT_TRUE(CarriesBytes("flap"));
}

TEST_F(AdaptersTest, LinkMadeAfterLoadIsOpenedAndItsCardRegisters) {
    if (!Ready()) {
        return;
    }
    ASSERT_TRUE(Load());
    const int32_t before = m_lib.LinnetGetAdapterCount();
    ReplugLink replug;
    std::string why;
    ASSERT_TRUE(replug.Start(&why)) << why;
    ASSERT_TRUE(FindCard(replug.Sim()));
    EXPECT_EQ(m_port, 0);
    EXPECT_TRUE(CarriesBytes("new"));
    LinnetAdapterInfo info{};
    ASSERT_TRUE(AdapterInfo(replug.Name(), &info));
    EXPECT_EQ(info.open, 1);
    EXPECT_EQ(info.openCount, 1u);
    // A record of a capture device that is no interface may serve it.
    const int32_t after = m_lib.LinnetGetAdapterCount();
    EXPECT_LE(after, before + 1);
    EXPECT_EQ(m_lib.LinnetGetAdapterInfo(after, &info), LINNET_BAD_ARGUMENT);
    EXPECT_EQ(m_lib.LinnetGetAdapterInfo(0, nullptr), LINNET_BAD_ARGUMENT);
}

TEST_F(AdaptersTest, LinkDeletedAndMadeAgainComesBackWithItsPortsAndLeavesNothingBehind) {
    if (!Ready()) {
        return;
    }
    ReplugLink replug;
    std::string why;
    ASSERT_TRUE(replug.Start(&why)) << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(FindCard(replug.Sim()));
    ASSERT_TRUE(CarriesBytes("first"));

    // Away long enough for the watchdog: the card goes offline and returns.
    ASSERT_TRUE(replug.Unplug());
    EXPECT_TRUE(WaitUntil([&] { return !AdapterOpen(replug.Name()); }, 1000))
        << "the adapter is closed when its interface goes";
    EXPECT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 0; }, kBackWithinMs));
    ASSERT_TRUE(replug.Plug());
    ASSERT_TRUE(CarriesBytes("offline"));

    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    const long resident = ResidentKiB();
    const int32_t adapters = m_lib.LinnetGetAdapterCount();
    LinnetAdapterInfo info{};
    ASSERT_TRUE(AdapterInfo(replug.Name(), &info));
    const uint32_t opened = info.openCount;
    constexpr int kCycles = 20;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        ASSERT_TRUE(replug.Unplug());
        ASSERT_TRUE(WaitUntil([&] { return !AdapterOpen(replug.Name()); }, 1000)) << cycle;
        ASSERT_TRUE(replug.Plug());
        ASSERT_TRUE(CarriesBytes("cycle" + std::to_string(cycle)));
    }
    ASSERT_TRUE(AdapterInfo(replug.Name(), &info));
    EXPECT_EQ(info.openCount, opened + kCycles);
    EXPECT_EQ(m_lib.LinnetGetAdapterCount(), adapters) << "the record is used again";
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A capture's ring is 8 MiB; a leaked capture or record per cycle would
    // show many times over. (The sanitizers hold freed memory back.)
    EXPECT_LT(ResidentKiB() - resident, 2048) << "KiB resident before: " << resident;
#else
    static_cast<void>(resident);
#endif
}

} // namespace
} // namespace cardlinktest
