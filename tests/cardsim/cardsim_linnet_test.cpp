// SPDX-License-Identifier: MIT
// cardsim against the real card link library: liblinnet loaded in namespace
// A sees cardsim's cards in namespace B and drives their UARTs.
#include "cardsim_runner.h"
#include "linnet_loader.h"
#include "veth_link.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// g_mu guards g_received and g_user, which OnPortData writes from whatever thread the library
// calls it on while the test body reads them in its polls.
std::mutex g_mu;
// Holds every byte delivered for the port, in arrival order, so whole strings such as "backagain"
// can be compared across several callbacks.
std::string g_received;
uint32_t g_user = 0;

// Registered through SetCallback: it stores the user value handed back with the data and appends
// the count bytes to g_received.
void OnPortData(uint32_t user, const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_user = user;
    g_received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
}

} // namespace

TEST(CardsimWithLinnet, CardsPortsDataAndWatchdog) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    std::string why;
    auto link = VethLink::Create("csn", &why);
    ASSERT_NE(link, nullptr) << why;
    auto sim = CardsimRunner::Start(CARDSIM_PATH, *link,
                                    {"--cards", "2", "--ports", "4,2", "--status-interval", "100",
                                     "--info", "1,2,3", "--tag", "5,6"},
                                    &why);
    ASSERT_NE(sim, nullptr) << why;
    ASSERT_TRUE(link->EnterA()); // before loading: its threads stay in namespace A
    {
        // Linnet lives in an inner scope so it is destroyed before LeaveToOriginal runs.
        Linnet ln;
        ASSERT_TRUE(ln.Load(LINNET_PATH, &why)) << why;
        // Cards are found only once their status frames arrive, so the count is polled against the
        // "--cards 2" given to cardsim.
        ASSERT_TRUE(WaitUntil([&] { return ln.GetCardNum() == 2; }, 2000));
        // "--ports 4,2" gives card 0 four ports and card 1 two, 4 + 2 = 6.
        EXPECT_EQ(ln.GetPortNum(), 6);
        // Port numbers run on across cards: card 0 holds 0 to 3, so card 1's port 1 is 4 + 1 = 5.
        ASSERT_EQ(ln.GetPort4Card(1, 1), 5);

        // O_NONBLOCK lets the read in the polls below return at once when nothing is there;
        // O_NOCTTY keeps the pty from becoming a controlling terminal.
        int fd = open(sim->Uart(1, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ln.SetCallback(5, OnPortData, 77), 0);
        ASSERT_EQ(ln.SetPort(5, 9600, 2, 8, 2), 0);
        // The settings reach the pty through cardsim after SetPort returns, so the pty's termios
        // is polled for 9600 baud and CSTOPB.
        EXPECT_TRUE(WaitUntil(
            [&] {
                termios t{};
                return tcgetattr(fd, &t) == 0 && cfgetospeed(&t) == B9600 &&
                       (t.c_cflag & CSTOPB) != 0;
            },
            1000));

        ASSERT_EQ(ln.Send(5, reinterpret_cast<const uint8_t*>("hello"), 5), 0);
        EXPECT_EQ(ln.GetSendStatus(5), 4);
        std::string line;
        EXPECT_TRUE(WaitUntil(
            [&] {
                char buf[64];
                // Bytes may come in pieces over several polls, so they gather in line; a read that
                // finds nothing returns -1 and adds nothing.
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    line.append(buf, static_cast<size_t>(n));
                }
                return line == "hello";
            },
            1000))
            << line;

        // Six full sends into the card's 4096-byte transmit buffer at 9600
        // baud: about 2 KiB does not fit, and the send status says how much.
        const std::vector<uint8_t> block(1024, 'x');
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(ln.Send(5, block.data(), static_cast<int32_t>(block.size())), 0);
        }
        int32_t status = 0;
        EXPECT_TRUE(WaitUntil(
            [&] {
                status = ln.GetSendStatus(5);
                // The low byte is compared with the six sends; per the messages below, status >> 8
                // is the number of bytes the card lost.
                return (status & 0xFF) == 6;
            },
            1000))
            << status;
        // 6 × 1024 = 6144 bytes against 4096 of buffer leaves 2048 at most; bytes that leave the
        // line at 9600 baud during the sends lower that, hence the looser lower bound.
        EXPECT_GT(status >> 8, 1900) << "bytes lost, counted by the card";
        EXPECT_LE(status >> 8, 2048);

        // Writing into the pty is the card's UART receiving; the bytes come back through
        // OnPortData.
        ASSERT_EQ(write(fd, "back", 4), 4);
        EXPECT_TRUE(WaitUntil(
            [] {
                std::lock_guard<std::mutex> lock(g_mu);
                return g_received == "back";
            },
            1000));
        {
            std::lock_guard<std::mutex> lock(g_mu);
            EXPECT_EQ(g_user, 77u);
        }

        uint32_t info1 = 0, info2 = 0, info3 = 0, tag[2] = {};
        // Asked by port number 5, the card's values are those of "--info 1,2,3" and "--tag 5,6".
        ASSERT_EQ(ln.GetCardInfo(5, &info1, &info2, &info3, tag), 0);
        EXPECT_EQ(info1, 1u);
        EXPECT_EQ(info3, 3u);
        EXPECT_EQ(tag[0], 5u);
        EXPECT_EQ(tag[1], 6u);

        // Silent, the cards go offline; speaking again, they return with their ports.
        ASSERT_TRUE(sim->Signal(SIGUSR1));
        EXPECT_TRUE(WaitUntil([&] { return ln.GetCardNum() == 0; }, 3000));
        ASSERT_TRUE(sim->Signal(SIGUSR2));
        ASSERT_TRUE(WaitUntil([&] { return ln.GetCardNum() == 2; }, 1000));
        EXPECT_EQ(ln.GetPort4Card(1, 1), 5);
        // g_received still holds "back", so after this write the whole expected text is
        // "backagain".
        ASSERT_EQ(write(fd, "again", 5), 5);
        EXPECT_TRUE(WaitUntil(
            [] {
                std::lock_guard<std::mutex> lock(g_mu);
                return g_received == "backagain";
            },
            1000));
        close(fd);
    }
    link->LeaveToOriginal();
}
