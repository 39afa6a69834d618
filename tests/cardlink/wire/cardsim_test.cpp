// SPDX-License-Identifier: MIT
// The library against cardsim over a veth pair: port blocks, bytes through
// the card's pseudo-terminals both ways, line settings, silence and resume,
// and the C example echoing through a port.
#include "line_pattern.h"
#include "threads.h"
#include "wire_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace cardlinktest {
namespace {

testsupport::PortInbox g_box;
void Collect(uint32_t userData, const uint8_t* data, int32_t count) {
    g_box.Add(userData, data, count);
}
Bytes BoxBytes() {
    return g_box.Bytes();
}

class CardsimTest : public LinnetTest {
protected:
    CardsimTest() : LinnetTest(LINNET_PATH) {}
    bool Ready() {
        if (!RunInsideNamespaceA()) {
            return false;
        }
        g_box.Clear();
        return true;
    }
};

TEST_F(CardsimTest, CardsOfFourAndTwoPortsCarryBytesBothWays) {
    if (!Ready()) {
        return;
    }
    CardsimRunner sim;
    std::string why;
    ASSERT_TRUE(sim.StartOnLinkB(CARDSIM_PATH,
                                 {"--cards", "2", "--ports", "4,2", "--info", "0x11,0x22,0x33",
                                  "--tag", "0x44,0x55", "--status-interval", "200"},
                                 &why))
        << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 2; }, 3000));
    ASSERT_EQ(m_lib.GetPortNum4Card(0), 4) << "the 4-port card announced first";
    EXPECT_EQ(m_lib.GetPortNum(), 6);
    EXPECT_EQ(m_lib.GetPortNum4Card(1), 2);
    EXPECT_EQ(m_lib.GetPortNum4Card(2), 0);
    EXPECT_EQ(m_lib.GetPort4Card(1, 1), 5);
    EXPECT_EQ(m_lib.GetPort4Card(1, 2), -1);
    EXPECT_EQ(m_lib.GetPortFromIndex(6), -1);
    uint32_t info[3] = {};
    uint32_t tag[2] = {};
    ASSERT_EQ(m_lib.GetCardInfo(5, &info[0], &info[1], &info[2], tag), 0);
    EXPECT_EQ(info[0], 0x11u);
    EXPECT_EQ(info[2], 0x33u);
    EXPECT_EQ(tag[1], 0x55u);

    // Library to line: Send on port 5 comes out of card 1's UART 1.
    const int uart5 = OpenUart(sim.Uart(1, 1));
    const int uart2 = OpenUart(sim.Uart(0, 2));
    ASSERT_GE(uart5, 0);
    ASSERT_GE(uart2, 0);
    Bytes out(300);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(m_lib.Send(5, out.data(), static_cast<int32_t>(out.size())), 0);
    EXPECT_EQ(ReadFor(uart5, out.size(), 2000), out);
    EXPECT_EQ(m_lib.GetSendStatus(5), 4);

    // Line to library: bytes written to card 0's UART 2 reach port 2's callback.
    ASSERT_EQ(m_lib.SetCallback(2, &Collect, 0x2222), 0);
    const Bytes in = {'l', 'i', 'n', 'e', 0x00, 0xFF};
    ASSERT_EQ(write(uart2, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ASSERT_TRUE(WaitUntil([&] { return BoxBytes().size() >= in.size(); }, 2000));
    EXPECT_EQ(BoxBytes(), in);
    for (uint32_t u : g_box.Users()) {
        EXPECT_EQ(u, 0x2222u);
    }
    ASSERT_EQ(m_lib.SetCallback(2, nullptr, 0), 0);
    g_box.Clear();
    ASSERT_EQ(write(uart2, "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(BoxBytes().empty()) << "a null callback ends the delivery";

    // Line settings reach the pseudo-terminal's termios.
    EXPECT_EQ(m_lib.SetPort(5, 7, 0, 7, 1), 3);
    ASSERT_EQ(m_lib.SetPort(5, 19200, 1, 8, 2), 0);
    termios t{};
    ASSERT_TRUE(
        WaitUntil([&] { return tcgetattr(uart5, &t) == 0 && cfgetospeed(&t) == B19200; }, 2000));
    // A pseudo-terminal always reports 8 bits without parity, whatever was set.
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    close(uart5);
    close(uart2);
}

// The card's own decoder reads what the library sent: each mode reaches the
// UART it was set for, including one of the second card's.
TEST_F(CardsimTest, ModeSetThroughTheLibraryReachesTheCardsUart) {
    if (!Ready()) {
        return;
    }
    CardsimRunner sim;
    std::string why;
    ASSERT_TRUE(
        sim.StartOnLinkB(CARDSIM_PATH, {"--cards", "2", "--ports", "4,2", "--verbose"}, &why))
        << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 2; }, 3000));
    struct Case {
        int32_t port;
        int32_t mode;
        const char* cardSays;
    };
    const Case cases[] = {
        {1, 2, "card0 <- PortMode port=1 mode=2"},
        {3, 1, "card0 <- PortMode port=3 mode=1"},
        {5, 2, "card1 <- PortMode port=1 mode=2"},
        {4, 0, "card1 <- PortMode port=0 mode=0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(m_lib.SetMode(c.port, c.mode), 0) << c.cardSays;
        EXPECT_TRUE(
            WaitUntil([&] { return sim.Log().find(c.cardSays) != std::string::npos; }, 2000))
            << c.cardSays << "\n"
            << sim.Log();
    }
    EXPECT_EQ(m_lib.SetMode(1, 3), 3);
}

TEST_F(CardsimTest, SilentCardGoesOfflineAndReturnsWithItsPorts) {
    if (!Ready()) {
        return;
    }
    CardsimRunner first;
    CardsimRunner second;
    std::string why;
    ASSERT_TRUE(
        first.StartOnLinkB(CARDSIM_PATH, {"--ports", "4", "--status-interval", "100"}, &why))
        << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 3000));
    ASSERT_TRUE(second.StartOnLinkB(
        CARDSIM_PATH,
        {"--ports", "2", "--mac-base", "02:ca:dd:15:01:00", "--status-interval", "100"}, &why))
        << why;
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 2; }, 3000));
    ASSERT_EQ(m_lib.SetCallback(1, &Collect, 11), 0);
    ASSERT_EQ(m_lib.SetInterval(1, 25), 0);

    ASSERT_TRUE(first.Signal(SIGUSR1));
    const auto silent = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 4000));
    const long after = MsSince(silent);
    EXPECT_GE(after, 2000 - 100 - 20) << "no earlier than 2000 ms after its last status";
    EXPECT_LE(after, 2400);
    EXPECT_EQ(m_lib.GetPortNum(), 2);
    EXPECT_EQ(m_lib.GetPortFromIndex(0), 4) << "the second card keeps its numbers";
    EXPECT_EQ(m_lib.GetPort4Card(0, 1), 5);
    const uint8_t b = 'b';
    EXPECT_EQ(m_lib.Send(1, &b, 1), 1);
    EXPECT_EQ(m_lib.Send(4, &b, 1), 0);

    ASSERT_TRUE(first.Signal(SIGUSR2));
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 2; }, 2000));
    EXPECT_EQ(m_lib.GetPortFromIndex(0), 0);
    EXPECT_EQ(m_lib.GetPortFromIndex(4), 4);
    EXPECT_EQ(m_lib.GetPortNum4Card(0), 4);
    // The callback set before the silence still receives.
    const int uart = OpenUart(first.Uart(0, 1));
    ASSERT_GE(uart, 0);
    ASSERT_EQ(write(uart, "back", 4), 4);
    ASSERT_TRUE(WaitUntil([&] { return BoxBytes().size() >= 4; }, 2000));
    EXPECT_EQ(BoxBytes(), (Bytes{'b', 'a', 'c', 'k'}));
    close(uart);
}

// Another process sends flat out on the same card: the card answers every
// frame with a send status list, a flood of incoming frames that share the
// capture with the port data this process receives. Not one byte may go.
TEST_F(CardsimTest, PortDataArrivesWholeWhileAnotherProcessSendsFlatOut) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sender is a child of fork that starts the library's threads, which "
                    "the sanitizers do not support in a child of a threaded process";
#endif
    if (!Ready()) {
        return;
    }
    CardsimRunner sim;
    std::string why;
    ASSERT_TRUE(sim.StartOnLinkB(CARDSIM_PATH, {"--ports", "2", "--status-interval", "500"}, &why))
        << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 3000));
    const size_t total = std::stoul(EnvOr("RELIABILITY_FLOOD_BYTES", "163840"));

    // The sender runs until `stop` closes, then reports its counts.
    int stop[2];
    int report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t sender = fork();
    if (sender == 0) {
        close(stop[1]);
        close(report[0]);
        uint8_t block[64];
        for (size_t i = 0; i < sizeof block; ++i) {
            block[i] = static_cast<uint8_t>(i);
        }
        long counts[2] = {0, 0}; // sent, refused
        const auto start = Clock::now();
        pollfd parent{stop[0], POLLIN, 0};
        while (MsSince(start) < 60000 && poll(&parent, 1, 0) == 0) {
            ++counts[m_lib.Send(0, block, sizeof block) == 0 ? 0 : 1];
        }
        [[maybe_unused]] ssize_t n = write(report[1], counts, sizeof counts);
        _exit(0);
    }
    close(stop[0]);
    close(report[1]);
    // Let the sender get going before the data flows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_EQ(m_lib.SetCallback(1, &Collect, 1), 0);
    const int uart = OpenUart(sim.Uart(0, 1));
    ASSERT_GE(uart, 0);
    const testsupport::PatternArrival arrival =
        testsupport::PassPattern(uart, testsupport::CounterPattern(total), g_box);
    close(stop[1]);
    long counts[2] = {0, 0};
    const bool reported = read(report[0], counts, sizeof counts) == sizeof counts;
    close(report[0]);
    ASSERT_EQ(waitpid(sender, nullptr, 0), sender);
    close(uart);
    ASSERT_TRUE(reported);
    EXPECT_GT(counts[0], 1000) << "the other process did send flat out";
    EXPECT_EQ(counts[1], 0) << "and none of its sends was refused";

    LinnetAdapterStats stats{};
    ASSERT_EQ(m_lib.LinnetGetAdapterStats(1, &stats), 0);
    ASSERT_EQ(arrival.written, total);
    EXPECT_EQ(arrival.delivered, total)
        << "bytes lost: " << static_cast<long>(total) - static_cast<long>(arrival.delivered);
    EXPECT_EQ(arrival.inPlace, total) << "first byte out of place";
    EXPECT_EQ(stats.kernelDropped, 0u);
    EXPECT_GT(stats.framesReceived, 0u);
}

// An idle program with a card that announces itself twice a second: the
// library wakes for the card's frames and at most once a second besides.
TEST_F(CardsimTest, IdleLibraryWakesForTheCardsFramesAndOnceASecond) {
    if (!Ready()) {
        return;
    }
    CardsimRunner sim;
    std::string why;
    ASSERT_TRUE(sim.StartOnLinkB(CARDSIM_PATH, {"--ports", "2", "--status-interval", "500"}, &why))
        << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LinnetAdapterStats before{};
    LinnetAdapterStats after{};
    ASSERT_EQ(m_lib.LinnetGetAdapterStats(0, &before), 0);
    const auto threads = testsupport::WakeupsOfThreads("linnet-");
    // A receive thread per adapter (the link and the loopback) and the watchdog.
    ASSERT_GE(threads.size(), 3u);
    constexpr int kSeconds = 5;
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const long wakeups = testsupport::TotalWakeups(testsupport::WakeupsOfThreads("linnet-")) -
                         testsupport::TotalWakeups(threads);
    ASSERT_EQ(m_lib.LinnetGetAdapterStats(0, &after), 0);
    const auto frames = static_cast<long>(after.framesReceived - before.framesReceived);
    EXPECT_GE(frames, 2L * kSeconds - 2) << "the card kept announcing itself";
    // One more for the second that may begin and end inside the window.
    EXPECT_LE(wakeups, frames + kSeconds + 1) << frames << " frames";
    EXPECT_EQ(m_lib.GetCardNum(), 1);
}

TEST_F(CardsimTest, ExampleEchoesThroughAPort) {
    if (!Ready()) {
        return;
    }
    CardsimRunner sim;
    std::string why;
    ASSERT_TRUE(sim.StartOnLinkB(CARDSIM_PATH, {"--ports", "2", "--status-interval", "100"}, &why))
        << why;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(LINNET_ECHO_PATH, LINNET_ECHO_PATH, "1", "20", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Wait for the example to list the card and start echoing.
    std::string text;
    const auto start = Clock::now();
    while (text.find("echoing port 1") == std::string::npos && MsSince(start) < 8000) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_NE(text.find("1 card(s), 2 port(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("ports 0 1"), std::string::npos) << text;
    ASSERT_NE(text.find("echoing port 1"), std::string::npos) << text;
    const int uart = OpenUart(sim.Uart(0, 1));
    ASSERT_GE(uart, 0);
    ASSERT_EQ(write(uart, "ping", 4), 4);
    EXPECT_EQ(ReadFor(uart, 4, 3000), (Bytes{'p', 'i', 'n', 'g'}));
    close(uart);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
}

} // namespace
} // namespace cardlinktest
