// SPDX-License-Identifier: MIT
// The library in the life of a real program, against cardsim: a program that
// exits while its threads call the library, the child of fork, and exit while
// a port callback never returns. The program is a small C helper linked
// against the library, started afresh for every run.
#include "argv.h"
#include "wire_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace cardlinktest {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Under a sanitizer each run takes several times as long; the sanitizer is
// after memory and ordering errors there, not the 1 % figure.
constexpr int kExitRuns = 30;
#else
// A fault in 1 % of the runs shows here with a chance of 95 %.
constexpr int kExitRuns = 300;
#endif
// Helpers run this many at a time, so the runs fit the test's time.
constexpr int kAtOnce = 3;

class Helper {
public:
    ~Helper() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    bool Start(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> all = {LIFE_HELPER_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = testsupport::ArgvOf(all);
        m_pid = fork();
        if (m_pid == 0) {
            // ThreadSanitizer stops a child of a threaded process that starts
            // threads unless told otherwise; the library's child must.
            const char* tsan = std::getenv("TSAN_OPTIONS");
            const std::string options =
                std::string(tsan != nullptr ? tsan : "") + " die_after_fork=0";
            setenv("TSAN_OPTIONS", options.c_str(), 1);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        return m_pid > 0;
    }
    // Waits for a line that begins with `prefix`; the rest of it in *rest.
    bool LineStartingWith(const std::string& prefix, int timeoutMs, std::string* rest) {
        const auto start = Clock::now();
        while (MsSince(start) < timeoutMs) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                const std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) {
                    *rest = line.substr(prefix.size());
                    return true;
                }
                continue;
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[256];
                const ssize_t n = read(m_out, buf, sizeof buf);
                if (n <= 0) {
                    return false;
                }
                m_buffer.append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }
    bool Line(const std::string& want, int timeoutMs) {
        std::string rest;
        return LineStartingWith(want, timeoutMs, &rest) && rest.empty();
    }
    // The exit status (or 128 + signal), or -1 when it did not end in time.
    int Wait(int timeoutMs, long* tookMs = nullptr) {
        const auto start = Clock::now();
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (MsSince(start) > timeoutMs) {
                return -1;
            }
            usleep(1000);
        }
        if (tookMs != nullptr) {
            *tookMs = MsSince(start);
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

class LifeTest : public ::testing::Test {
protected:
    bool Ready() {
        if (!RunInsideNamespaceA()) {
            return false;
        }
        std::string why;
        if (!m_sim.StartOnLinkB(CARDSIM_PATH, {"--ports", "2", "--status-interval", "20"}, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        m_uart = OpenUart(m_sim.Uart(0, 0));
        return m_uart >= 0;
    }
    void TearDown() override {
        if (m_uart >= 0) {
            close(m_uart);
        }
    }
    bool WriteUart(const char* text) {
        const auto n = static_cast<ssize_t>(std::strlen(text));
        return write(m_uart, text, static_cast<size_t>(n)) == n;
    }
    CardsimRunner m_sim;
    int m_uart = -1;
};

TEST_F(LifeTest, ProgramExitingWhileItsThreadsCallEndsNormallyEveryTime) {
    if (!Ready()) {
        return;
    }
    int failed = 0;
    long longest = 0;
    for (int batch = 0; batch < kExitRuns / kAtOnce && failed <= 3; ++batch) {
        Helper helpers[kAtOnce];
        for (int k = 0; k < kAtOnce; ++k) {
            ASSERT_TRUE(
                helpers[k].Start({"exit-calls", std::to_string((batch * kAtOnce + k) * 7919)}));
        }
        for (int k = 0; k < kAtOnce; ++k) {
            long took = 0;
            const int status = helpers[k].Wait(20000, &took);
            longest = std::max(longest, took);
            if (status != 0) {
                ++failed;
                ADD_FAILURE() << "run " << batch * kAtOnce + k << " ended with " << status;
            }
        }
    }
    EXPECT_EQ(failed, 0);
    RecordProperty("longest_run_ms", static_cast<int>(longest));
}

TEST_F(LifeTest, ForkedChildReceivesOnItsOwnAndItsExitLeavesTheParentWorking) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started in a child of a "
                    "threaded process";
#elif defined(__SANITIZE_ADDRESS__)
    // Seen here: the child hung for good in exit's leak check, every thread
    // waiting for an allocator lock that a parent thread held at the fork.
    GTEST_SKIP() << "this AddressSanitizer does not hold its allocator's locks across fork, "
                    "so the child of a threaded process can hang in malloc";
#endif
    if (!Ready()) {
        return;
    }
    Helper helper;
    ASSERT_TRUE(helper.Start({"fork"}));
    ASSERT_TRUE(helper.Line("ready", 10000));
    ASSERT_TRUE(WriteUart("abc"));
    ASSERT_TRUE(helper.Line("again", 10000)) << "the child got its bytes and ended with 0";
    ASSERT_TRUE(WriteUart("def"));
    EXPECT_EQ(helper.Wait(10000), 0);
}

TEST_F(LifeTest, ExitWithACallbackThatNeverReturnsEndsWithinTheBound) {
    if (!Ready()) {
        return;
    }
    Helper helper;
    ASSERT_TRUE(helper.Start({"stuck"}));
    ASSERT_TRUE(helper.Line("ready", 10000));
    ASSERT_TRUE(WriteUart("x"));
    long took = 0;
    // The unload gives each thread 200 rounds of 1 ms; the rest is slack for
    // a loaded machine and a sanitizer's own exit.
    EXPECT_EQ(helper.Wait(10000, &took), 0)
        << "-1: still running after 10 s; 3: the callback never ran; 128+N: killed by signal N";
    RecordProperty("exit_ms", static_cast<int>(took));
}

// A callback that returns after the exit's bound: its thread, given up on,
// ends while the process still exits. The exit is clean all the same: no
// freed record touched, and no thread left unjoined that a leak check
// (ThreadSanitizer's, which waits a second at exit) would report.
TEST_F(LifeTest, ExitWithACallbackThatReturnsAfterTheBoundEndsCleanly) {
    if (!Ready()) {
        return;
    }
    Helper helper;
    ASSERT_TRUE(helper.Start({"late"}));
    ASSERT_TRUE(helper.Line("ready", 10000));
    ASSERT_TRUE(WriteUart("x"));
    EXPECT_EQ(helper.Wait(10000), 0)
        << "-1: still running after 10 s; 3: the callback never ran; 66: a sanitizer's report";
}

// A second adapter in namespace A: one end of a veth pair whose other end is
// in a namespace of its own, where a second cardsim serves it.
class SecondAdapter {
public:
    ~SecondAdapter() {
        m_sim.reset();
        if (!m_ns.empty()) {
            [[maybe_unused]] int rc = std::system(("ip netns del " + m_ns).c_str());
        }
    }
    bool Start(std::string* why) {
        const std::string id = std::to_string(getpid());
        m_ns = "lnc" + id;
        const std::string here = "lnx" + id + "a";
        const std::string there = "lnx" + id + "b";
        const std::string setup = "ip netns add " + m_ns + " && ip link add " + here +
                                  " type veth peer name " + there + " netns " + m_ns +
                                  " && ip link set " + here + " up && ip -n " + m_ns +
                                  " link set " + there + " up";
        if (std::system(setup.c_str()) != 0) {
            *why = "could not make the second link";
            return false;
        }
        m_sim = std::make_unique<CardsimRunner>();
        return m_sim->Launch(
            CARDSIM_PATH, m_ns, there,
            {"--ports", "2", "--status-interval", "20", "--mac-base", "02:ca:dd:15:02:00"}, why);
    }
    CardsimRunner& Sim() { return *m_sim; }

private:
    std::string m_ns;
    std::unique_ptr<CardsimRunner> m_sim;
};

// Callbacks that never return on two adapters cost the exit's bound once.
TEST_F(LifeTest, ExitWithCallbacksStuckOnTwoAdaptersTakesTheBoundOnce) {
    if (!Ready()) {
        return;
    }
    SecondAdapter second;
    std::string why;
    ASSERT_TRUE(second.Start(&why)) << why;
    const int uart = OpenUart(second.Sim().Uart(0, 0));
    ASSERT_GE(uart, 0);
    Helper helper;
    ASSERT_TRUE(helper.Start({"stuck", "2"}));
    ASSERT_TRUE(helper.Line("ready", 10000));
    ASSERT_TRUE(WriteUart("x"));
    ASSERT_EQ(write(uart, "y", 1), 1);
    close(uart);
    std::string exitNs;
    ASSERT_TRUE(helper.LineStartingWith("exit ", 10000, &exitNs)) << "both callbacks ran";
    EXPECT_EQ(helper.Wait(10000), 0);
    // The exit's length is the last moment a stuck callback saw the process
    // alive: how long the kernel and this test then take to see it gone
    // says nothing of the library, and on a loaded machine it was more than
    // the bound itself.
    std::string lastAlive;
    for (std::string alive; helper.LineStartingWith("alive ", 5000, &alive);) {
        lastAlive = alive;
    }
    ASSERT_FALSE(lastAlive.empty()) << "the stuck callbacks saw nothing of the exit";
    const long took = static_cast<long>((std::stoll(lastAlive) - std::stoll(exitNs)) / 1000000);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's own exit (leak check, reports) takes its time.
    constexpr long kLimitMs = 1500;
#else
    // The bound is 200 ms for all threads together; once per adapter would
    // be 400 ms at the least.
    constexpr long kLimitMs = 350;
#endif
    EXPECT_LT(took, kLimitMs);
    RecordProperty("exit_ms", static_cast<int>(took));
}

} // namespace
} // namespace cardlinktest
