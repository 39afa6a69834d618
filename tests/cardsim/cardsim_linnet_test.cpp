// cardsim against the real card link library: liblinnet loaded in namespace
// A sees cardsim's cards in namespace B and drives their UARTs.
#include "cardsim_runner.h"
#include "linnet.h"
#include "veth_link.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_mu;
std::string g_received;
uint32_t g_user = 0;

void OnPortData(uint32_t user, const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_user = user;
    g_received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Linnet {
    void* so = nullptr;
    decltype(&::GetCardNum) getCardNum = nullptr;
    decltype(&::GetPortNum) getPortNum = nullptr;
    decltype(&::GetPort4Card) getPort4Card = nullptr;
    decltype(&::SetCallback) setCallback = nullptr;
    decltype(&::SetPort) setPort = nullptr;
    decltype(&::Send) send = nullptr;
    decltype(&::GetSendStatus) getSendStatus = nullptr;
    decltype(&::GetCardInfo) getCardInfo = nullptr;

    template <typename F> bool Bind(F* fn, const char* name) {
        *fn = reinterpret_cast<F>(dlsym(so, name));
        return *fn != nullptr;
    }
    bool Load() {
        so = dlopen(LINNET_PATH, RTLD_NOW | RTLD_LOCAL);
        return so != nullptr && Bind(&getCardNum, "GetCardNum") &&
               Bind(&getPortNum, "GetPortNum") && Bind(&getPort4Card, "GetPort4Card") &&
               Bind(&setCallback, "SetCallback") && Bind(&setPort, "SetPort") &&
               Bind(&send, "Send") && Bind(&getSendStatus, "GetSendStatus") &&
               Bind(&getCardInfo, "GetCardInfo");
    }
    ~Linnet() {
        if (so != nullptr) {
            dlclose(so);
        }
    }
};

} // namespace

TEST(CardsimWithLinnet, CardsPortsDataAndWatchdog) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    std::string why;
    auto link = VethLink::Create("csn", &why);
    ASSERT_NE(link, nullptr) << why;
    auto sim = CardsimRunner::Start(*link,
                                    {"--cards", "2", "--ports", "4,2", "--status-interval", "100",
                                     "--info", "1,2,3", "--tag", "5,6"},
                                    &why);
    ASSERT_NE(sim, nullptr) << why;
    ASSERT_TRUE(link->EnterA()); // before loading: its threads stay in namespace A
    {
        Linnet ln;
        ASSERT_TRUE(ln.Load()) << dlerror();
        ASSERT_TRUE(WaitFor([&] { return ln.getCardNum() == 2; }, 2000));
        EXPECT_EQ(ln.getPortNum(), 6);
        ASSERT_EQ(ln.getPort4Card(1, 1), 5);

        int fd = open(sim->Uart(1, 1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ln.setCallback(5, OnPortData, 77), 0);
        ASSERT_EQ(ln.setPort(5, 9600, 2, 8, 2), 0);
        EXPECT_TRUE(WaitFor(
            [&] {
                termios t{};
                return tcgetattr(fd, &t) == 0 && cfgetospeed(&t) == B9600 &&
                       (t.c_cflag & CSTOPB) != 0;
            },
            1000));

        ASSERT_EQ(ln.send(5, reinterpret_cast<const uint8_t*>("hello"), 5), 0);
        EXPECT_EQ(ln.getSendStatus(5), 4);
        std::string line;
        EXPECT_TRUE(WaitFor(
            [&] {
                char buf[64];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    line.append(buf, static_cast<size_t>(n));
                }
                return line == "hello";
            },
            1000))
            << line;

        ASSERT_EQ(write(fd, "back", 4), 4);
        EXPECT_TRUE(WaitFor(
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
        ASSERT_EQ(ln.getCardInfo(5, &info1, &info2, &info3, tag), 0);
        EXPECT_EQ(info1, 1u);
        EXPECT_EQ(info3, 3u);
        EXPECT_EQ(tag[0], 5u);
        EXPECT_EQ(tag[1], 6u);

        // Silent, the cards go offline; speaking again, they return with their ports.
        sim->Signal(SIGUSR1);
        EXPECT_TRUE(WaitFor([&] { return ln.getCardNum() == 0; }, 3000));
        sim->Signal(SIGUSR2);
        ASSERT_TRUE(WaitFor([&] { return ln.getCardNum() == 2; }, 1000));
        EXPECT_EQ(ln.getPort4Card(1, 1), 5);
        ASSERT_EQ(write(fd, "again", 5), 5);
        EXPECT_TRUE(WaitFor(
            [] {
                std::lock_guard<std::mutex> lock(g_mu);
                return g_received == "backagain";
            },
            1000));
        close(fd);
    }
    link->LeaveToOriginal();
}
