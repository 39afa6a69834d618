// SPDX-License-Identifier: MIT
// The adapter lock among the threads of one process: first come, first
// served, so a thread that sends in a loop cannot starve another one.
#include "adapter_lock.h"
#include "registry_fixture.h"
#include "temp_dir.h"
#include "wait.h"

#include "linnet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace cardlinktest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WaitUntil;

// Generous: the machine may be loaded.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// The transmit hook takes a while, like a real send, so the sender holds the
// adapter long enough for the other thread to be waiting when it lets go.
int SlowTransmit(linnet::AdapterRecord*, const uint8_t*, int) {
    const auto until = Clock::now() + std::chrono::microseconds(50);
    while (Clock::now() < until) {
    }
    return 0;
}

class LockTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_NE(Announce(0, kCardA, 2), nullptr);
        ASSERT_FALSE(m_dir.empty());
        linnet::g_adapters[0].lockFile.SetPath((m_dir + "/adapter.lock").c_str());
    }
    testsupport::TempDir m_scratch{"linnet-turn"};
    std::string m_dir = m_scratch.path.string();
};

TEST(TurnQueueTest, TurnsGoInOrderOfArrivalAndTheHolderCannotCutIn) {
    linnet::TurnQueue queue;
    const auto far = Clock::now() + std::chrono::seconds(30);
    ASSERT_TRUE(queue.Lock(far));
    std::mutex m;
    std::vector<int> order;
    auto take = [&](int id) {
        ASSERT_TRUE(queue.Lock(far));
        {
            std::lock_guard<std::mutex> hold(m);
            order.push_back(id);
        }
        queue.Unlock();
    };
    std::thread first(take, 1);
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiting() == 1; }, kWaitLimit));
    std::thread second(take, 2);
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiting() == 2; }, kWaitLimit));
    // The holder lets go and comes straight back: it queues behind both.
    queue.Unlock();
    take(0);
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST(TurnQueueTest, AWaiterGivesUpAtItsDeadlineOrAtAbort) {
    linnet::TurnQueue queue;
    ASSERT_TRUE(queue.Lock(Clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(queue.Lock(Clock::now() + std::chrono::milliseconds(20)));
    EXPECT_EQ(queue.Waiting(), 0) << "a waiter that gave up leaves the queue";
    std::atomic<int> got{-1};
    std::thread waiter([&] { got = queue.Lock(Clock::now() + std::chrono::seconds(30)); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiting() == 1; }, kWaitLimit));
    queue.Abort();
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    queue.Unlock();
    EXPECT_FALSE(queue.Lock(Clock::now() + std::chrono::seconds(1))) << "after an abort";
}

int g_turnPipe = -1;
int MarkTransmit(linnet::AdapterRecord*, const uint8_t*, int) {
    [[maybe_unused]] ssize_t n = write(g_turnPipe, "c", 1);
    return 0;
}

// Another process waiting for the adapter gets it before this process's next
// call, however quickly that call comes.
TEST_F(LockTest, AProcessWaitingGoesBeforeTheHoldersNextCall) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    std::unique_ptr<linnet::AdapterLockGuard> held(
        new linnet::AdapterLockGuard(linnet::g_adapters[0]));
    ASSERT_TRUE(held->Held());
    const pid_t child = fork();
    if (child == 0) {
        // What the library's fork handler does for a child.
        linnet::g_adapters[0].turn.ResetAfterFork();
        linnet::g_adapters[0].lockFile.ForgetAfterFork();
        new (&linnet::g_adapters[0].txMutex) std::mutex;
        g_turnPipe = pipeFds[1];
        linnet::SetTransmit(&MarkTransmit);
        const uint8_t byte = 'c';
        _exit(Send(0, &byte, 1) == 0 ? 0 : 1);
    }
    ASSERT_TRUE(
        WaitUntil([] { return linnet::g_adapters[0].lockFile.OthersWaiting(); }, kWaitLimit));
    held.reset();
    held.reset(new linnet::AdapterLockGuard(linnet::g_adapters[0]));
    EXPECT_TRUE(held->Held());
    char c = 0;
    EXPECT_EQ(read(pipeFds[0], &c, 1), 1) << "the child's frame went out first";
    held.reset();
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// A process stopped (SIGSTOP, a debugger) while it waits for the adapter
// blocks no one: the other process's calls keep going through promptly.
TEST_F(LockTest, AProcessStoppedWhileItWaitsBlocksNoOne) {
    int calling[2];
    ASSERT_EQ(pipe(calling), 0);
    std::unique_ptr<linnet::AdapterLockGuard> held(
        new linnet::AdapterLockGuard(linnet::g_adapters[0]));
    ASSERT_TRUE(held->Held());
    const pid_t child = fork();
    if (child == 0) {
        linnet::g_adapters[0].turn.ResetAfterFork();
        linnet::g_adapters[0].lockFile.ForgetAfterFork();
        new (&linnet::g_adapters[0].txMutex) std::mutex;
        [[maybe_unused]] ssize_t n = write(calling[1], "c", 1);
        const uint8_t byte = 'c';
        _exit(Send(0, &byte, 1) == 0 ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(calling[0], &c, 1), 1);
    // Well inside the child's 1000 ms wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    held.reset();

    const uint8_t byte = 'p';
    auto longest = Clock::duration::zero();
    int refused = 0;
    for (int call = 0; call < 50; ++call) {
        const auto start = Clock::now();
        refused += Send(0, &byte, 1) != 0 ? 1 : 0;
        longest = std::max(longest, Clock::now() - start);
    }
    EXPECT_EQ(refused, 0);
    // Far below the 1000 ms a stalled call waits; a loaded machine may
    // preempt one call for tens of ms.
    EXPECT_LT(longest, std::chrono::milliseconds(500));

    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Its wait ran out while it was stopped, or it got the adapter on waking.
    EXPECT_TRUE(WIFEXITED(status));
    close(calling[0]);
    close(calling[1]);
}

TEST_F(LockTest, TwoThreadsSendingInALoopBothGetThrough) {
    linnet::SetTransmit(&SlowTransmit);
    constexpr auto kRun = std::chrono::seconds(3);
    struct Tally {
        long sent = 0;
        long refused = 0;
    };
    auto sender = [&](int32_t port, Tally* t) {
        const uint8_t byte = static_cast<uint8_t>(port);
        const auto end = Clock::now() + kRun;
        while (Clock::now() < end) {
            (Send(port, &byte, 1) == 0 ? t->sent : t->refused)++;
        }
    };
    Tally a;
    Tally b;
    std::thread ta(sender, 0, &a);
    std::thread tb(sender, 1, &b);
    ta.join();
    tb.join();
    EXPECT_EQ(a.refused, 0);
    EXPECT_EQ(b.refused, 0);
    // Turns alternate while both wait: neither gets far more than the other.
    EXPECT_GT(a.sent, 0);
    EXPECT_GT(b.sent, 0);
    EXPECT_LT(std::max(a.sent, b.sent), 3 * std::min(a.sent, b.sent))
        << a.sent << " against " << b.sent;
}

} // namespace
} // namespace cardlinktest
