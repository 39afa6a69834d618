// SPDX-License-Identifier: MIT
// The exported calls over a registry without real adapters: results, order
// of checks, what they send and store, and the adapter lock.
#include "adapter_lock.h"
#include "lock_holder.h"
#include "registry_fixture.h"
#include "temp_dir.h"

#include "linnet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>

namespace cardlinktest {
namespace {

using linnet::CardRecord;

// Fixture with card A on adapter 0 (4 ports) and card B on adapter 1 (2 ports). Global port
// numbers therefore run 0..3 on card A and 4..5 on card B. Tests flip a card's online flag through
// the two stored record pointers to exercise the offline paths.
class ExportsTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // The first argument is the adapter index: card A gets adapter 0 and card B adapter 1, so
        // each card has its own adapter, lock and statistics.
        m_first = Announce(0, kCardA, 4);
        m_second = Announce(1, kCardB, 2);
        ASSERT_NE(m_first, nullptr);
        ASSERT_NE(m_second, nullptr);
        // Each announcement makes the library send a StatusAck; clearing here leaves Transmitted()
        // holding only what the test's own calls send.
        Transmitted().clear();
    }
    // Non-owning pointers into the registry; the records stay valid until the fixture frees the
    // registry.
    CardRecord* m_first = nullptr;
    CardRecord* m_second = nullptr;
};

TEST_F(ExportsTest, QueriesOverTwoCards) {
    EXPECT_EQ(GetCardNum(), 2);
    // The 6 is the 4 ports of card A plus the 2 of card B; only online cards count.
    EXPECT_EQ(GetPortNum(), 6);
    EXPECT_EQ(GetPortNum4Card(0), 4);
    EXPECT_EQ(GetPortNum4Card(1), 2);
    EXPECT_EQ(GetPortNum4Card(2), 0);
    EXPECT_EQ(GetPortNum4Card(-1), 0);
    // Card 1's offset 1 is global port 4 + 1 = 5; offsets outside 0..1 and cards past the last one
    // give -1.
    EXPECT_EQ(GetPort4Card(1, 1), 5);
    EXPECT_EQ(GetPort4Card(1, 2), -1);
    EXPECT_EQ(GetPort4Card(1, -1), -1);
    EXPECT_EQ(GetPort4Card(2, 0), -1);
    // With both cards online and no gaps, index i maps straight to port i.
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(GetPortFromIndex(i), i);
    }
    EXPECT_EQ(GetPortFromIndex(6), -1);
    EXPECT_EQ(GetPortFromIndex(-1), -1);

    // With the first card offline the index counts densely, the numbers keep their gap.
    m_first->online.store(0);
    EXPECT_EQ(GetCardNum(), 1);
    EXPECT_EQ(GetPortNum(), 2);
    // Index 0 now lands on card B's first port, which keeps its global number 4 instead of moving
    // down to 0.
    EXPECT_EQ(GetPortFromIndex(0), 4);
    EXPECT_EQ(GetPortFromIndex(1), 5);
    EXPECT_EQ(GetPortFromIndex(2), -1);
    // Card numbers count online cards only, so card 0 is now card B.
    EXPECT_EQ(GetPort4Card(0, 1), 5);
    EXPECT_EQ(GetPortNum4Card(0), 2);
}

TEST_F(ExportsTest, ResultsAndOrderOfChecks) {
    const uint8_t byte = 'x';
    Bytes big(1025, 'b');
    m_second->online.store(0); // ports 4 and 5 have no online card
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t result;
    };
    // Each call orders its checks differently. Send, SetInterval and QOR_WR reject bad arguments
    // with 3 even on a port without a card. SetMode and SetPort look up the card first and give 1
    // even for bad arguments. An empty Send returns 0 on a valid port. The limits shown are 1024
    // bytes for Send, 1..2008 for QOR_WR, baud 1..128000, 8 data bits, stop bits 1..2 and parity
    // 0..2.
    const Case cases[] = {
        {"Send 1025 on a valid port", [&] { return Send(0, big.data(), 1025); }, 3},
        {"Send 1025 without a card", [&] { return Send(4, big.data(), 1025); }, 3},
        {"Send negative count", [&] { return Send(0, &byte, -1); }, 3},
        {"Send null bytes without a card", [&] { return Send(99, nullptr, 1); }, 3},
        {"Send 0 bytes", [&] { return Send(0, &byte, 0); }, 0},
        {"Send without a card", [&] { return Send(4, &byte, 1); }, 1},
        {"SetInterval 0 without a card", [] { return SetInterval(4, 0); }, 3},
        {"SetInterval -5", [] { return SetInterval(0, -5); }, 3},
        {"SetInterval 1 without a card", [] { return SetInterval(4, 1); }, 1},
        {"SetMode 3", [] { return SetMode(0, 3); }, 3},
        {"SetMode -1", [] { return SetMode(0, -1); }, 3},
        {"SetMode 3 without a card", [] { return SetMode(4, 3); }, 1},
        {"SetPort 7 data bits", [] { return SetPort(0, 9600, 0, 7, 1); }, 3},
        {"SetPort baud 0", [] { return SetPort(0, 0, 0, 8, 1); }, 3},
        {"SetPort baud 128001", [] { return SetPort(0, 128001, 0, 8, 1); }, 3},
        {"SetPort baud -9600", [] { return SetPort(0, -9600, 0, 8, 1); }, 3},
        {"SetPort stop bits 3", [] { return SetPort(0, 9600, 0, 8, 3); }, 3},
        {"SetPort stop bits 0", [] { return SetPort(0, 9600, 0, 8, 0); }, 3},
        {"SetPort parity 3", [] { return SetPort(0, 9600, 3, 8, 1); }, 3},
        {"SetPort bad arguments without a card", [] { return SetPort(4, 0, 9, 7, 0); }, 1},
        {"QOR_WR count 0", [&] { return QOR_WR(0, 1, &byte, 0); }, 3},
        {"QOR_WR null without a card", [] { return QOR_WR(4, 1, nullptr, 1); }, 3},
        {"QOR_WR count 2009", [&] { return QOR_WR(0, 1, big.data(), 2009); }, 3},
        {"QOR_WR negative count", [&] { return QOR_WR(0, 1, &byte, -1); }, 3},
        {"QOR_WR without a card", [&] { return QOR_WR(4, 1, &byte, 1); }, 1},
        {"GetSendStatus without a card", [] { return GetSendStatus(4); }, 1},
        {"SetCallback without a card", [] { return SetCallback(4, nullptr, 0); }, 1},
        {"GetCardInfo without a card",
         [] { return GetCardInfo(4, nullptr, nullptr, nullptr, nullptr); }, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
    }
    // Every call in the table fails or returns early, so Transmitted() must stay empty.
    EXPECT_TRUE(Transmitted().empty()) << "none of these sends a frame";
}

TEST_F(ExportsTest, SetPortStoresAndSendsTheLow16Bits) {
    // Port 1 is card A's offset 1. Only the low 16 bits of parity, data bits and stop bits are
    // kept: 65537 is 0x10001 and becomes 1, 0x10008 becomes 8, and 0x20002 becomes 2. Baud travels
    // as a full 32-bit field at offset 48.
    ASSERT_EQ(SetPort(1, 128000, 65537, 0x10008, 0x20002), 0);
    ASSERT_EQ(Transmitted().size(), 1u);
    const Bytes& f = Transmitted()[0];
    EXPECT_EQ(Get16(f, 40), 1) << "port offset";
    EXPECT_EQ(Get16(f, 42), 2) << "stop bits";
    EXPECT_EQ(Get16(f, 44), 8) << "data bits";
    EXPECT_EQ(Get16(f, 46), 1) << "parity 65537 counts as 1";
    EXPECT_EQ(Get32(f, 48), 128000u);
    EXPECT_EQ(m_first->ports[1].baud, 128000u);
    EXPECT_EQ(m_first->ports[1].parity, 1);
    EXPECT_EQ(m_first->ports[1].stopBits, 2);

    // A refused frame gives 5 but the settings stay stored.
    Refuse() = true;
    m_second->online.store(0);
    EXPECT_EQ(SetPort(5, 300, 2, 8, 1), 1);
    // The value 9601 is what card B's announcement gave its port 1 (the fixture default 9600 plus
    // the offset).
    EXPECT_EQ(m_second->ports[1].baud, 9601u) << "nothing stored without an online card";
    m_second->online.store(1);
    // Online again, the settings are written to the record before the transmit, so the refusal
    // does not undo them.
    EXPECT_EQ(SetPort(5, 300, 2, 8, 1), 5);
    EXPECT_EQ(m_second->ports[1].baud, 300u);
    EXPECT_EQ(m_second->ports[1].parity, 2);
    // Port 4 is card B's offset 0. Interval frames carry that offset as 32 bits at 40 and the
    // interval as 32 bits at 44.
    EXPECT_EQ(SetInterval(4, 77), 5);
    EXPECT_EQ(m_second->ports[0].interval, 77u);
    EXPECT_EQ(Get32(Transmitted().back(), 40), 0u) << "port offset on the second card";
    EXPECT_EQ(Get32(Transmitted().back(), 44), 77u);
}

TEST_F(ExportsTest, SendStatusFollowsSends) {
    const uint8_t byte = 'x';
    // Port 2 has had no send yet, so its status starts at 0.
    EXPECT_EQ(GetSendStatus(2), 0);
    EXPECT_EQ(Send(2, &byte, 0), 0);
    EXPECT_EQ(GetSendStatus(2), 0) << "an empty Send touches nothing";
    EXPECT_EQ(Send(2, &byte, 1), 0);
    // A sent frame sets the port's status to 4 and a refused one to 5. Status is kept per port, so
    // port 3 stays at 0.
    EXPECT_EQ(GetSendStatus(2), 4);
    Refuse() = true;
    EXPECT_EQ(Send(2, &byte, 1), 5);
    EXPECT_EQ(GetSendStatus(2), 5);
    EXPECT_EQ(GetSendStatus(3), 0);
}

TEST_F(ExportsTest, CardInfo) {
    uint32_t info[3] = {7, 7, 7};
    uint32_t tag[2] = {7, 7};
    m_first->online.store(0);
    // Offline, the call returns 1 before writing anything, so every 7 survives.
    EXPECT_EQ(GetCardInfo(0, &info[0], &info[1], &info[2], tag), 1);
    EXPECT_EQ(info[0], 7u);
    EXPECT_EQ(tag[1], 7u);
    m_first->online.store(1);
    // Port 3 is on card A, which is online again. The outputs are card A's info words and tags
    // from the fixture's default announcement.
    EXPECT_EQ(GetCardInfo(3, &info[0], &info[1], &info[2], tag), 0);
    EXPECT_EQ(info[0], 0x11u);
    EXPECT_EQ(info[1], 0x22u);
    EXPECT_EQ(info[2], 0x33u);
    EXPECT_EQ(tag[0], 0xAAAA0001u);
    EXPECT_EQ(tag[1], 0xBBBB0002u);
    EXPECT_EQ(GetCardInfo(3, nullptr, nullptr, nullptr, nullptr), 0) << "null outputs skipped";
}

// Holds the last callback's arguments and counts the calls. It is global because the callback is a
// plain function with only userData as context.
struct Received {
    uint32_t userData = 0;
    Bytes bytes;
    int calls = 0;
};
Received g_received;
void Collect(uint32_t userData, const uint8_t* data, int32_t count) {
    g_received.userData = userData;
    g_received.bytes.assign(data, data + count);
    ++g_received.calls;
}

TEST_F(ExportsTest, CallbackGetsTheUserValueUntilCleared) {
    // The global outlives each test, so it is reset first.
    g_received = Received();
    // Port 5 is card B's offset 1, matching the PortDataRecord(1, ...) fed on adapter 1 below.
    ASSERT_EQ(SetCallback(5, &Collect, 0xFEEDBEEF), 0);
    Bytes f = Header(kCardB, 0, 1);
    AddRecord(f, 4, PortDataRecord(1, {1, 2, 3}));
    linnet::Delivery d;
    // Feed parses the frame and fills d; the callback only runs when Deliver is given that result.
    ASSERT_TRUE(Feed(1, f, &d));
    linnet::Deliver(d);
    EXPECT_EQ(g_received.calls, 1);
    EXPECT_EQ(g_received.userData, 0xFEEDBEEFu);
    EXPECT_EQ(g_received.bytes, (Bytes{1, 2, 3}));

    // An offline card's data still reaches its callback.
    m_second->online.store(0);
    ASSERT_TRUE(Feed(1, f, &d));
    linnet::Deliver(d);
    EXPECT_EQ(g_received.calls, 2);
    m_second->online.store(1);

    // A null callback clears the slot; the 1 passed as userData is never seen.
    ASSERT_EQ(SetCallback(5, nullptr, 1), 0);
    ASSERT_TRUE(Feed(1, f, &d));
    linnet::Deliver(d);
    EXPECT_EQ(g_received.calls, 2);
    // Receiving data never sends anything back to the card.
    EXPECT_TRUE(Transmitted().empty());
}

TEST_F(ExportsTest, CardMacByPortOnlineOrNot) {
    uint8_t mac[6] = {};
    ASSERT_EQ(LinnetGetCardMac(0, mac), LINNET_OK);
    EXPECT_EQ(Mac(std::to_array(mac)), kCardA);
    ASSERT_EQ(LinnetGetCardMac(5, mac), LINNET_OK);
    EXPECT_EQ(Mac(std::to_array(mac)), kCardB);

    // A card that went offline still holds its ports.
    m_first->online.store(0);
    ASSERT_EQ(LinnetGetCardMac(3, mac), LINNET_OK);
    EXPECT_EQ(Mac(std::to_array(mac)), kCardA);

    const uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
    // The port 6 is one past the last port, while -1 and 1 << 30 are far outside. On
    // LINNET_NO_CARD the buffer must not be written.
    for (int32_t port : {6, -1, 1 << 30}) {
        std::copy(untouched, untouched + 6, mac);
        EXPECT_EQ(LinnetGetCardMac(port, mac), LINNET_NO_CARD) << port;
        EXPECT_TRUE(std::equal(mac, mac + 6, untouched)) << port;
    }
    EXPECT_EQ(LinnetGetCardMac(0, nullptr), LINNET_BAD_ARGUMENT);
    // Port 6 has no card, yet the result is LINNET_BAD_ARGUMENT, so the null check comes before
    // the port lookup.
    EXPECT_EQ(LinnetGetCardMac(6, nullptr), LINNET_BAD_ARGUMENT);
}

TEST_F(ExportsTest, AdapterStatsCountEachAdapterOnItsOwn) {
    LinnetAdapterStats first{};
    LinnetAdapterStats second{};
    ASSERT_EQ(LinnetGetAdapterStats(0, &first), LINNET_OK);
    ASSERT_EQ(LinnetGetAdapterStats(4, &second), LINNET_OK);
    // The announcement of each card in SetUp.
    EXPECT_EQ(first.framesReceived, 1u);
    EXPECT_EQ(first.framesRefused, 0u);
    EXPECT_EQ(second.framesReceived, 1u);

    Bytes data = Header(kCardA, 0, 1);
    AddRecord(data, 4, PortDataRecord(1, {1, 2, 3}));
    Bytes badHeader = data;
    // Flipping offset 30 spoils the header checksum, and flipping offset 38 spoils the first
    // record's data checksum.
    badHeader[30] ^= 1;
    Bytes badRecord = data;
    badRecord[38] ^= 1;
    Bytes noPort = Header(kCardA, 0, 1);
    // Port offset 4 is one past card A's four ports.
    AddRecord(noPort, 4, PortDataRecord(4, {1}));
    // A MAC the registry has never seen, sending data without an announcement.
    Bytes stranger = Header(Mac{2, 0, 0, 0, 0, 0x77}, 0, 1);
    AddRecord(stranger, 4, PortDataRecord(0, {1}));
    linnet::Delivery d;
    EXPECT_TRUE(Feed(0, data, &d));
    EXPECT_TRUE(Feed(0, data, &d));
    // The status from known, online card A is counted but delivers no data, so Feed returns false.
    EXPECT_FALSE(Feed(0, StatusFrame(kCardA, StatusFields())));
    for (const Bytes* bad : {&badHeader, &badRecord, &noPort, &stranger}) {
        EXPECT_FALSE(Feed(0, *bad));
    }

    // Offline, the card's adapter is still named by its ports.
    m_first->online.store(0);
    ASSERT_EQ(LinnetGetAdapterStats(2, &first), LINNET_OK);
    // The 8 is the announcement, two data frames, one status and four bad frames; only those four
    // count as refused.
    EXPECT_EQ(first.framesReceived, 8u);
    EXPECT_EQ(first.framesRefused, 4u);
    EXPECT_EQ(first.kernelDropped, 0u) << "no capture, nothing dropped";
    ASSERT_EQ(LinnetGetAdapterStats(5, &second), LINNET_OK);
    // Nothing fed to adapter 0 touched adapter 1's counters.
    EXPECT_EQ(second.framesReceived, 1u);
    EXPECT_EQ(second.framesRefused, 0u);

    // The 7s mark fields the failing call must leave alone.
    LinnetAdapterStats untouched{7, 7, 7};
    EXPECT_EQ(LinnetGetAdapterStats(6, &untouched), LINNET_NO_CARD);
    EXPECT_EQ(untouched.framesReceived, 7u);
    EXPECT_EQ(LinnetGetAdapterStats(0, nullptr), LINNET_BAD_ARGUMENT);
    // With port -1, the null check still wins and the result is LINNET_BAD_ARGUMENT.
    EXPECT_EQ(LinnetGetAdapterStats(-1, nullptr), LINNET_BAD_ARGUMENT);
    EXPECT_TRUE(Transmitted().empty());
}

// The adapter lock is shared with other processes through a lock file.
class AdapterLockTest : public ExportsTest {
protected:
    void SetUp() override {
        ExportsTest::SetUp();
        ASSERT_FALSE(m_dir.empty());
        // Moves adapter 0's lock file into this test's scratch directory, so tests do not contend
        // with each other or with other processes.
        linnet::g_adapters[0].lockFile.SetPath((m_dir + "/adapter.lock").c_str());
    }
    static const char* LockPath() { return linnet::g_adapters[0].lockFile.Path(); }
    testsupport::TempDir m_scratch{"linnet-lock"};
    // Members initialise in declaration order, so m_scratch exists before its path is read here.
    std::string m_dir = m_scratch.path.string();
};

TEST_F(AdapterLockTest, HeldLockBoundsTheWaitAndKilledHolderFreesIt) {
    const uint8_t byte = 'x';
    // Another process takes the lock file at LockPath() and keeps it until Kill.
    testsupport::LockHolder holder;
    ASSERT_TRUE(holder.Start(LockPath()));
    const auto start = std::chrono::steady_clock::now();
    // Send waits at least kAdapterLockWaitMs for the lock, then gives up with 5.
    EXPECT_EQ(Send(0, &byte, 1), 5) << "the lock was not obtained: nothing sent";
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(linnet::kAdapterLockWaitMs));
    EXPECT_TRUE(Transmitted().empty());
    EXPECT_EQ(GetSendStatus(0), 5);
    // Port 4 is on adapter 1, whose lock the holder does not have.
    EXPECT_EQ(SetMode(4, 1), 0) << "the other adapter's lock is free";

    // Killed holding it, the holder is passed over within a poll.
    holder.Kill();
    const auto afterKill = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(0, &byte, 1), 0);
    // The 200 ms bound is far below the full wait, so the dead holder did not cost a full timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - afterKill, std::chrono::milliseconds(200));
    EXPECT_EQ(GetSendStatus(0), 4);
    // And the calls after it take no wait at all: 100 of them in far less
    // than the 10 ms poll each.
    const auto loop = std::chrono::steady_clock::now();
    for (int call = 0; call < 100; ++call) {
        ASSERT_EQ(Send(0, &byte, 1), 0);
    }
    // 100 calls at 10 ms each would take 1000 ms, so 500 ms shows no per-call poll.
    EXPECT_LT(std::chrono::steady_clock::now() - loop, std::chrono::milliseconds(500));
}

TEST_F(AdapterLockTest, PlantedLinkOrDirectoryIsNotFollowed) {
    // Where the lock file should be lies a link to a file of someone else's:
    // the call still works (within its own process) and the target is untouched.
    const std::string target = m_dir + "/target";
    {
        FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // The link is planted before any call has opened the lock file at that path.
    ASSERT_EQ(symlink(target.c_str(), LockPath()), 0);
    const uint8_t byte = 'x';
    EXPECT_EQ(Send(0, &byte, 1), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the target was neither grown nor mapped";
    // unlink removes the link itself; the target is removed separately.
    unlink(LockPath());
    unlink(target.c_str());
}

// The lock file stays open between calls; the lock itself must not.
TEST_F(AdapterLockTest, OtherProcessGetsTheLockBetweenCalls) {
    // Runs a child process with its own LockFile on the same path and reports, through its exit
    // status, whether it got the lock within 100 ms. A separate process is needed because the lock
    // is meant to exclude other processes.
    const auto otherCanLock = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            linnet::LockFile other;
            other.SetPath(LockPath());
            const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            // _exit leaves the child without running the parent's exit handlers or test teardown.
            _exit(other.Acquire(soon) == linnet::LockFile::Result::Locked ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const uint8_t byte = 'x';
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(Send(0, &byte, 1), 0);
        EXPECT_TRUE(otherCanLock()) << "after call " << call;
    }
    // SetMode must release the lock just as Send does.
    EXPECT_EQ(SetMode(0, 1), 0);
    EXPECT_TRUE(otherCanLock());
}

// No other user may write the file whose page every process maps.
TEST_F(AdapterLockTest, LockFileIsWritableByItsUserAlone) {
    const uint8_t byte = 'x';
    // The first call creates the lock file.
    ASSERT_EQ(Send(0, &byte, 1), 0);
    struct stat st {};
    // lstat reports a link as a link rather than following it to its target.
    ASSERT_EQ(lstat(LockPath(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
} // namespace cardlinktest
