// SPDX-License-Identifier: MIT
// The library over a real veth link, against a raw-socket peer playing a card.
#include "wire_support.h"

#include "cpu_time.h"
#include "lock_holder.h"
#include "veth_link.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace cardlinktest {
namespace {

// Each entry of /proc/self/task is one thread of this process; "." and ".." are skipped, and an
// unreadable directory counts 0.
int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

// Formats six bytes from at as lowercase colon-separated hex, the form sysfs address files use;
// the 17 characters and a terminator fit text, and the caller must have at+6 bytes.
std::string MacText(const Bytes& f, size_t at) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", f[at], f[at + 1], f[at + 2],
                  f[at + 3], f[at + 4], f[at + 5]);
    return text;
}

// Reads only the first line, up to 63 characters, and trims trailing newlines and spaces so it
// compares directly with MacText.
std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, file) != nullptr) {
            text = buf;
        }
        std::fclose(file);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Written by the library's receive thread through Collect and read by the test thread, always
// under m; it is global, so Prepare resets it for each test.
struct Inbox {
    std::mutex m;
    std::vector<uint32_t> users;
    Bytes bytes;
    int calls = 0;
};
Inbox g_inbox;
// Records the user value of each delivery and appends its bytes, so the order of deliveries shows
// in bytes.
void Collect(uint32_t userData, const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> hold(g_inbox.m);
    g_inbox.users.push_back(userData);
    g_inbox.bytes.insert(g_inbox.bytes.end(), data, data + count);
    ++g_inbox.calls;
}
int InboxCalls() {
    std::lock_guard<std::mutex> hold(g_inbox.m);
    return g_inbox.calls;
}

// One environment per inner run: the peer in B and the library in A.
class WireTest : public ::testing::Test {
protected:
    // load=false serves tests that load the library themselves, in forked children or in repeated
    // rounds.
    bool Prepare(bool load = true) {
        std::string why;
        if (!m_peer.Open(&why)) {
            ADD_FAILURE() << why;
            return false;
        }
        if (load && !m_lib.Load(LINNET_PATH, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        std::lock_guard<std::mutex> hold(g_inbox.m);
        g_inbox.users.clear();
        g_inbox.bytes.clear();
        g_inbox.calls = 0;
        return true;
    }
    // Announces the peer as a card and waits for the library's StatusAck.
    bool AnnounceAndAck(StatusFields s = StatusFields()) {
        // Frames other than the ack are dropped, and each Receive gets a fresh 2000 ms, so the
        // wait keeps going while other frames arrive.
        m_peer.Transmit(StatusFrame(m_peer.LocalMac(), s));
        Bytes f;
        while (m_peer.Receive(&f, 2000)) {
            // The 16-bit field at offset 32 equal to 5 is what these tests treat as a StatusAck.
            if (Get16(f, 32) == 5) {
                return true;
            }
        }
        return false;
    }
    // Counts every ack arriving within ms instead of stopping at the first, so a duplicate ack
    // shows up.
    int CountAcks(int ms) {
        int acks = 0;
        for (const Bytes& f : m_peer.Drain(ms)) {
            acks += Get16(f, 32) == 5 ? 1 : 0;
        }
        return acks;
    }

    RawPeer m_peer;
    Linnet m_lib;
};

TEST_F(WireTest, CardRegistersAndFramesCrossBothWays) {
    // In the outer run RunInsideNamespaceA returns false and the body is skipped; it runs only in
    // the child inside namespace A.
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    // No card is registered before the peer announces itself.
    EXPECT_EQ(m_lib.GetCardNum(), 0);
    StatusFields s;
    s.ports = 3;
    s.info[2] = 0x3333;
    ASSERT_TRUE(AnnounceAndAck(s));
    EXPECT_EQ(m_lib.GetCardNum(), 1);
    EXPECT_EQ(m_lib.GetPortNum(), 3);
    uint32_t info[3] = {};
    uint32_t tag[2] = {};
    EXPECT_EQ(m_lib.GetCardInfo(2, &info[0], &info[1], &info[2], tag), 0);
    EXPECT_EQ(info[2], 0x3333u);
    EXPECT_EQ(tag[0], 0xAAAA0001u);

    // A Send arrives as a 60-byte PortSend frame from the adapter to the card.
    const uint8_t hello[] = {'h', 'e', 'y'};
    ASSERT_EQ(m_lib.Send(1, hello, 3), 0);
    Bytes f;
    ASSERT_TRUE(m_peer.Receive(&f, 1000));
    EXPECT_EQ(f.size(), 60u);
    // The destination is the peer's own address, not broadcast: the library addresses the
    // registered card.
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, m_peer.LocalMac().begin()));
    EXPECT_EQ(MacText(f, 6),
              ReadFile("/sys/class/net/" + testsupport::LinkInterfaceA() + "/address"))
        << "the adapter's own address as the source";
    EXPECT_EQ(Get16(f, 18), 0) << "DataFrame";
    EXPECT_EQ(Get16(f, 32), 3) << "PortSend";
    EXPECT_EQ(Get16(f, 34), 7);
    EXPECT_EQ(Get16(f, 40), 1) << "port offset";
    EXPECT_EQ(Bytes(f.begin() + 44, f.begin() + 47), (Bytes{'h', 'e', 'y'}));
    // Both checksums are recomputed with the test's own Sum helper, so a frame that arrived but
    // carries stale sums fails here.
    EXPECT_EQ(Sum(f, 0, 15), Get16(f, 30));
    EXPECT_EQ(Sum(f, 40, 4), Get16(f, 38));
    EXPECT_EQ(m_lib.GetSendStatus(1), 4);

    // Port data reaches the callback with its user value; a null callback ends it.
    ASSERT_EQ(m_lib.SetCallback(2, &Collect, 0xC0FFEE), 0);
    // A data frame from the card carrying port 2's bytes, built the way the library would receive
    // it from a real card.
    Bytes data = Header(m_peer.LocalMac(), 0, 1);
    AddRecord(data, 4, PortDataRecord(2, {'o', 'k'}));
    m_peer.Transmit(data);
    // Delivery happens on the library's receive thread, so the test polls the inbox.
    ASSERT_TRUE(WaitUntil([] { return InboxCalls() == 1; }, 1000));
    {
        std::lock_guard<std::mutex> hold(g_inbox.m);
        EXPECT_EQ(g_inbox.users.at(0), 0xC0FFEEu);
        EXPECT_EQ(g_inbox.bytes, (Bytes{'o', 'k'}));
    }
    ASSERT_EQ(m_lib.SetCallback(2, nullptr, 0), 0);
    m_peer.Transmit(data);
    // Absence cannot be waited for, so a fixed 150 ms gives the second frame time to reach a
    // callback that should no longer exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(InboxCalls(), 1);

    // Sending nothing puts nothing on the wire; 1025 bytes is refused.
    Bytes big(1025, 'x');
    // A zero-length send still returns 0, yet the Drain below shows that nothing reached the wire.
    EXPECT_EQ(m_lib.Send(0, big.data(), 0), 0);
    EXPECT_EQ(m_lib.Send(0, big.data(), 1025), 3);
    EXPECT_EQ(m_lib.Send(7, big.data(), 1025), 3);
    EXPECT_TRUE(m_peer.Drain(150).empty());
}

TEST_F(WireTest, RefusedSendWhenTheLinkIsDown) {
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    ASSERT_TRUE(AnnounceAndAck());
    const uint8_t b = 'b';
    EXPECT_EQ(m_lib.GetSendStatus(0), 0);
    EXPECT_EQ(m_lib.Send(0, &b, 1), 0);
    EXPECT_EQ(m_lib.GetSendStatus(0), 4);
    // Only the adapter side goes down; the registered card stays known, so the refusals below come
    // from the link state.
    ASSERT_EQ(std::system(("ip link set " + testsupport::LinkInterfaceA() + " down").c_str()), 0);
    EXPECT_EQ(m_lib.Send(0, &b, 1), 5);
    EXPECT_EQ(m_lib.GetSendStatus(0), 5);
    // SetPort is refused with the same code as Send while the link is down.
    EXPECT_EQ(m_lib.SetPort(0, 19200, 2, 8, 1), 5);
    ASSERT_EQ(std::system(("ip link set " + testsupport::LinkInterfaceA() + " up").c_str()), 0);
}

// The first delivery holds the receive thread until the test lets it go.
struct HeldReceiver {
    std::mutex m;
    std::condition_variable changed;
    // Set by the first delivery; later deliveries see it true and pass straight through.
    bool inside = false;
    // Set only by ReleaseHeldReceiver; the held callback waits for it.
    bool release = false;
};
HeldReceiver g_held;
// The first call blocks the library's receive thread until release is set; wait drops the mutex
// while blocked, so ReleaseHeldReceiver can take it.
void CollectHoldingTheFirst(uint32_t userData, const uint8_t* data, int32_t count) {
    {
        std::unique_lock<std::mutex> lock(g_held.m);
        if (!g_held.inside) {
            g_held.inside = true;
            g_held.changed.notify_all();
            g_held.changed.wait(lock, [] { return g_held.release; });
        }
    }
    Collect(userData, data, count);
}
void ReleaseHeldReceiver() {
    std::lock_guard<std::mutex> lock(g_held.m);
    g_held.release = true;
    g_held.changed.notify_all();
}
// However the test ends: the library's unload waits for a running callback.
struct ReleaseHeldReceiverAtEnd {
    // Runs before the fixture's Linnet is destroyed, so an early ASSERT return cannot leave Unload
    // waiting forever on the held callback.
    ~ReleaseHeldReceiverAtEnd() { ReleaseHeldReceiver(); }
};

// Another program on this PC sending card frames through the same adapter
// (a second process with the library, say): the kernel shows the library's
// capture those outgoing frames too. Were they queued for it, only to be
// skipped, a busy sender would fill the capture while the receive thread is
// held up and the card's frames (its data, the status that keeps it online)
// would be dropped.
TEST_F(WireTest, OtherSendersFramesDoNotCrowdTheCardsFramesOutOfTheCapture) {
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    ASSERT_TRUE(AnnounceAndAck());
    testsupport::RawSocket other;
    std::string why;
    // A second raw socket on interface A in this namespace, sending card-type frames as another
    // program on the same adapter would.
    ASSERT_TRUE(other.Open("", testsupport::LinkInterfaceA(), 0xA55A, &why)) << why;
    ReleaseHeldReceiverAtEnd releaseAtEnd;
    ASSERT_EQ(m_lib.SetCallback(0, &CollectHoldingTheFirst, 1), 0);
    auto dataFrame = [&](uint8_t value) {
        Bytes f = Header(m_peer.LocalMac(), 0, 1);
        AddRecord(f, 4, PortDataRecord(0, {value}));
        return f;
    };
    // Frame 0 starts the held delivery; from then on the receive thread sits inside the callback.
    m_peer.Transmit(dataFrame(0));
    {
        std::unique_lock<std::mutex> lock(g_held.m);
        ASSERT_TRUE(
            g_held.changed.wait_for(lock, std::chrono::seconds(2), [] { return g_held.inside; }));
    }
    // Many times the capture's 127 slots.
    Bytes outgoing = Header(other.LocalMac(), 0, 1);
    AddRecord(outgoing, 3, PortDataRecord(1, Bytes(64, 'x')));
    // 2000 frames sent from A appear to the library's capture as outgoing frames while its receive
    // thread is held.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(other.Send(outgoing)) << i;
    }
    Bytes expected = {0};
    // Values 1 to 20 tag the card frames queued behind the flood, so their order can be checked.
    for (uint8_t k = 1; k <= 20; ++k) {
        m_peer.Transmit(dataFrame(k));
        expected.push_back(k);
    }
    ReleaseHeldReceiver();
    // 21 deliveries are the held frame plus the 20 later ones; bytes equal to 0..20 in order show
    // that none was dropped or reordered.
    EXPECT_TRUE(WaitUntil([] { return InboxCalls() == 21; }, 3000))
        << InboxCalls() << " of 21 frames delivered";
    std::lock_guard<std::mutex> hold(g_inbox.m);
    EXPECT_EQ(g_inbox.bytes, expected);
}

TEST_F(WireTest, WatchdogTimesOutASilentCardAndOneAckBringsItBack) {
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    StatusFields s;
    s.ports = 2;
    ASSERT_TRUE(AnnounceAndAck(s));
    // The port setting and callback are made before the card goes silent, so the later checks can
    // show they outlive the offline period.
    ASSERT_EQ(m_lib.SetPort(1, 57600, 2, 8, 2), 0);
    ASSERT_EQ(m_lib.SetCallback(1, &Collect, 77), 0);

    // Speaking every 500 ms keeps the card online well past 2 s.
    Clock::time_point last = Clock::now();
    // Six statuses 500 ms apart keep the card online for about 3 s, longer than the 2 s silence
    // bound.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_peer.Transmit(StatusFrame(m_peer.LocalMac(), s));
        last = Clock::now();
        ASSERT_EQ(m_lib.GetCardNum(), 1) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 0; }, 4000));
    // Silence is measured from the last status sent, not from the start of the wait.
    const long silentFor = MsSince(last);
    EXPECT_GE(silentFor, 2000);
    EXPECT_LE(silentFor, 2400) << "one watchdog period after 2000 ms, plus scheduling";
    // Once the card is offline, a send to its port and the port at index 0 are both refused.
    EXPECT_EQ(m_lib.Send(1, reinterpret_cast<const uint8_t*>("x"), 1), 1);
    EXPECT_EQ(m_lib.GetPortFromIndex(0), -1);

    // Port data from the offline card still reaches its callback.
    Bytes data = Header(m_peer.LocalMac(), 0, 1);
    AddRecord(data, 4, PortDataRecord(1, {'q'}));
    m_peer.Transmit(data);
    ASSERT_TRUE(WaitUntil([] { return InboxCalls() == 1; }, 1000));

    // Discards leftover frames so CountAcks sees only replies to the two statuses below.
    m_peer.Drain(50);
    // A changed tag shows whether re-registration refreshes the card's info while keeping its port
    // numbers.
    s.tag[0] = 0x1234;
    m_peer.Transmit(StatusFrame(m_peer.LocalMac(), s));
    // The second status arrives when the card is already back online, so only the first may
    // produce an ack.
    m_peer.Transmit(StatusFrame(m_peer.LocalMac(), s));
    EXPECT_EQ(CountAcks(300), 1) << "exactly one StatusAck";
    EXPECT_EQ(m_lib.GetCardNum(), 1);
    EXPECT_EQ(m_lib.GetPort4Card(0, 1), 1) << "same port numbers";
    uint32_t tag[2] = {};
    EXPECT_EQ(m_lib.GetCardInfo(0, nullptr, nullptr, nullptr, tag), 0);
    EXPECT_EQ(tag[0], 0x1234u) << "tag refreshed";
    m_peer.Transmit(data);
    // The callback set before the card went offline, with user value 77, is still in place.
    ASSERT_TRUE(WaitUntil([] { return InboxCalls() == 2; }, 1000)) << "callback kept";
    std::lock_guard<std::mutex> hold(g_inbox.m);
    EXPECT_EQ(g_inbox.users.back(), 77u);
}

TEST_F(WireTest, TwoProcessesSendOnTheSameAdapter) {
    if (!RunInsideNamespaceA() || !Prepare(false)) {
        return;
    }
    constexpr int kFrames = 40;
    // Two processes, each with its own copy of the library, send distinct
    // payloads to the same card; every frame must arrive whole.
    auto sender = [&](uint8_t id) {
        Linnet lib;
        std::string why;
        if (!lib.Load(LINNET_PATH, &why) ||
            !WaitUntil([&] { return lib.GetCardNum() == 1; }, 3000)) {
            _exit(3);
        }
        uint8_t payload[100];
        for (int i = 0; i < kFrames; ++i) {
            // Child 0 fills payloads with 0..39 and child 1 with 100..139, so the first payload
            // byte identifies the sender.
            std::fill(payload, payload + sizeof payload, static_cast<uint8_t>(id + i));
            if (lib.Send(0, payload, sizeof payload) != 0) {
                _exit(4);
            }
        }
        lib.Unload();
        _exit(0);
    };
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        if (pids[p] == 0) {
            sender(static_cast<uint8_t>(p * 100));
        }
    }
    // Keep announcing until both processes have acknowledged.
    int acks = 0;
    std::vector<Bytes> frames;
    const auto start = Clock::now();
    // Each child's library registers the card separately, so statuses repeat until two acks arrive
    // or 3 s pass; early non-ack frames are kept.
    while (acks < 2 && MsSince(start) < 3000) {
        m_peer.Transmit(StatusFrame(m_peer.LocalMac(), StatusFields()));
        for (const Bytes& f : m_peer.Drain(100)) {
            if (Get16(f, 32) == 5) {
                ++acks;
            } else {
                frames.push_back(f);
            }
        }
    }
    ASSERT_EQ(acks, 2);
    // Collects send frames until both children's 80 have arrived or 8 s have passed since start.
    while (frames.size() < 2 * kFrames && MsSince(start) < 8000) {
        for (const Bytes& f : m_peer.Drain(100)) {
            if (Get16(f, 32) == 3) {
                frames.push_back(f);
            }
        }
    }
    // Children exit after their last send, so they are reaped only after the frames are collected.
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int seen[2] = {0, 0};
    for (const Bytes& f : frames) {
        // 144 bytes are the 44 bytes ahead of the payload plus the 100-byte payload.
        ASSERT_EQ(f.size(), 144u);
        EXPECT_EQ(Sum(f, 0, 15), Get16(f, 30));
        EXPECT_EQ(Sum(f, 40, 52), Get16(f, 38));
        const uint8_t first = f[44];
        // Every payload byte equal to the first shows that no frame mixes bytes from two sends.
        EXPECT_TRUE(std::all_of(f.begin() + 44, f.begin() + 144, [&](uint8_t b) {
            return b == first;
        })) << "frames of two processes never mix";
        // Counts each frame toward the child whose range its first byte falls in.
        ++seen[first >= 100 ? 1 : 0];
    }
    EXPECT_EQ(seen[0], kFrames);
    EXPECT_EQ(seen[1], kFrames);
}

TEST_F(WireTest, KilledLockHolderDoesNotBlockTheNextCaller) {
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    ASSERT_TRUE(AnnounceAndAck());
    // The lock is the adapter's, by interface and namespace.
    const std::string path = testsupport::AdapterLockPath(testsupport::LinkInterfaceA());
    ASSERT_FALSE(path.empty());
    testsupport::LockHolder holder;
    // LockHolder takes that lock and keeps it, so the library cannot get it.
    ASSERT_TRUE(holder.Start(path));
    const uint8_t b = 'k';
    const auto start = Clock::now();
    // While the lock is held, Send is refused, but only after waiting at least 900 ms.
    EXPECT_EQ(m_lib.Send(0, &b, 1), 5);
    EXPECT_GE(MsSince(start), 900);
    holder.Kill();
    const auto afterKill = Clock::now();
    // Once the holder is killed, the next Send goes through in under 500 ms.
    EXPECT_EQ(m_lib.Send(0, &b, 1), 0);
    EXPECT_LT(MsSince(afterKill), 500) << "a dead holder is passed over at once";
}

// The lock files this process has open (under /run/lock or /tmp).
std::vector<std::string> OpenLockFiles(pid_t pid) {
    std::vector<std::string> paths;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[256] = {};
            const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            // By name: the process may hold other files under /tmp (a
            // build or a log there, inherited through ctest).
            const size_t base = t.rfind('/') + 1;
            // rfind with position 0 is a starts-with test; /run/lock/linnet-x.lock passes every
            // check below, and /tmp/build.log fails the name check.
            const bool inLockDir = t.rfind("/run/lock/", 0) == 0 || t.rfind("/tmp/", 0) == 0;
            if (inLockDir && t.compare(base, 7, "linnet-") == 0 && t.size() > 5 &&
                t.compare(t.size() - 5, 5, ".lock") == 0) {
                paths.push_back(t);
            }
        }
        closedir(d);
    }
    return paths;
}

// With -o the link is one line, and grep -qv succeeds only if that line lacks NO-CARRIER; no
// output from ip also gives false.
bool LinkAHasCarrier() {
    const std::string command =
        "ip -o link show " + testsupport::LinkInterfaceA() + " | grep -qv NO-CARRIER";
    return std::system(command.c_str()) == 0;
}

// Without carrier the adapter comes after the loopback in libpcap's list, so
// a program loaded while the card's side is down sees it at another place
// than one loaded after it came up: they must still share its lock.
TEST_F(WireTest, ProgramsLoadedAtDifferentLinkStatesShareTheAdaptersLock) {
    // Prepare is delayed because the peer's socket must be opened after link B comes back up.
    if (!RunInsideNamespaceA()) {
        return;
    }
    const std::string linkB =
        "ip -n " + testsupport::LinkNamespaceB() + " link set " + testsupport::LinkInterfaceB();
    // Taking B's end down removes carrier on A, which changes A's place in the capture library's
    // device list.
    ASSERT_EQ(std::system((linkB + " down").c_str()), 0);
    ASSERT_TRUE(WaitUntil([] { return !LinkAHasCarrier(); }, 5000));
    int toChild[2];
    int fromChild[2];
    // toChild carries one-byte commands to the early child, and fromChild carries its one-byte
    // replies.
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    // Forked before this process loads the library: a program of its own.
    const pid_t early = fork();
    if (early == 0) {
        Linnet lib;
        std::string why;
        const char loaded = lib.Load(LINNET_PATH, &why) ? 'L' : 'x';
        [[maybe_unused]] ssize_t n = write(fromChild[1], &loaded, 1);
        char command = 0;
        // Each 's' makes the child wait up to 250 × 20 ms = 5 s for a card, send one byte and
        // reply with the result; end of file or any other byte ends the loop.
        while (read(toChild[0], &command, 1) == 1 && command == 's') {
            for (int i = 0; i < 250 && lib.GetCardNum() < 1; ++i) {
                usleep(20000);
            }
            const uint8_t b = 'e';
            const auto result = static_cast<char>(lib.Send(0, &b, 1));
            n = write(fromChild[1], &result, 1);
        }
        _exit(0);
    }
    // Closing the ends this process does not use lets end of file reach the other side.
    close(toChild[0]);
    close(fromChild[1]);
    // Kills and reaps the early child however the test ends, including early ASSERT returns.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{early};
    // Returns -1 if the command cannot be written or no reply comes back.
    auto earlySends = [&] {
        char result = -1;
        const bool asked = write(toChild[1], "s", 1) == 1 && read(fromChild[0], &result, 1) == 1;
        return asked ? static_cast<int>(result) : -1;
    };
    char loaded = 0;
    ASSERT_EQ(read(fromChild[0], &loaded, 1), 1);
    ASSERT_EQ(loaded, 'L');
    ASSERT_EQ(std::system((linkB + " up").c_str()), 0);
    ASSERT_TRUE(WaitUntil(LinkAHasCarrier, 5000));
    // The peer's socket is opened on the link that is up.
    ASSERT_TRUE(Prepare());
    // The acknowledgement may be the other program's.
    ASSERT_TRUE(AnnounceAndAck());
    // The ack may have come from the other program, so this process's own registration is awaited
    // separately.
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 5000));
    const uint8_t b = 'l';
    ASSERT_EQ(m_lib.Send(0, &b, 1), 0);
    ASSERT_EQ(earlySends(), 0);
    // Each has opened the adapter's lock file by now: the same file.
    const std::vector<std::string> late = OpenLockFiles(getpid());
    ASSERT_EQ(late.size(), 1u) << ::testing::PrintToString(late);
    EXPECT_EQ(late[0], testsupport::AdapterLockPath(testsupport::LinkInterfaceA()))
        << "the link's own lock, not another adapter's";
    // The early process must have the same single path, so both share one lock.
    EXPECT_EQ(OpenLockFiles(early), late);
    // And a holder of it keeps both programs out.
    testsupport::LockHolder holder;
    ASSERT_TRUE(holder.Start(late[0]));
    // Both programs are refused while the holder keeps that shared lock.
    EXPECT_EQ(earlySends(), 5);
    EXPECT_EQ(m_lib.Send(0, &b, 1), 5);
    holder.Kill();
    // Two waits of 1000 ms outlast the card's silence bound: it announces again.
    ASSERT_TRUE(AnnounceAndAck());
    EXPECT_EQ(earlySends(), 0);
    // Closing the command pipe gives the child end of file, ending its loop; the reaper then kills
    // and reaps it.
    close(toChild[1]);
    close(fromChild[0]);
}

TEST_F(WireTest, UnloadWhileFramesFlowAndRepeatedLoads) {
    if (!RunInsideNamespaceA() || !Prepare(false)) {
        return;
    }
    std::atomic<bool> stop{false};
    // Sends a status and 20 data frames about every millisecond, so each fresh load finds the card
    // and its callback gets data while Unload runs.
    std::thread flood([&] {
        Bytes status = StatusFrame(m_peer.LocalMac(), StatusFields());
        Bytes data = Header(m_peer.LocalMac(), 0, 1);
        AddRecord(data, 4, PortDataRecord(0, Bytes(64, 'f')));
        while (!stop.load()) {
            m_peer.Transmit(status);
            for (int i = 0; i < 20; ++i) {
                m_peer.Transmit(data);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Counted after the flood thread starts, so it includes that thread but none of the library's.
    const int threadsBefore = ThreadCount();
    for (int round = 0; round < 5; ++round) {
        // Destroyed at the end of each round; its destructor calling Unload again does nothing.
        Linnet lib;
        std::string why;
        ASSERT_TRUE(lib.Load(LINNET_PATH, &why)) << why;
        ASSERT_TRUE(WaitUntil([&] { return lib.GetCardNum() == 1; }, 2000)) << round;
        EXPECT_EQ(lib.GetPortFromIndex(0), 0) << "a fresh load numbers from 0";
        // The round number becomes the user value of that round's deliveries.
        lib.SetCallback(0, &Collect, static_cast<uint32_t>(round));
        ASSERT_TRUE(WaitUntil([] { return InboxCalls() > 0; }, 1000));
        const auto start = Clock::now();
        lib.Unload();
        EXPECT_LT(MsSince(start), 500) << "unload stops the threads promptly";
        // With RTLD_NOLOAD, dlopen returns null only if the library is no longer mapped, and it
        // loads nothing.
        EXPECT_EQ(dlopen(LINNET_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "really unloaded";
        EXPECT_EQ(ThreadCount(), threadsBefore) << "no thread of the library is left";
        std::lock_guard<std::mutex> hold(g_inbox.m);
        // Only the call count is reset, so the next round's wait needs a delivery from the new
        // load.
        g_inbox.calls = 0;
    }
    stop.store(true);
    flood.join();
}

TEST_F(WireTest, SymbolListIsTheThirteenExportsAndTheExtension) {
    // Runs in the outer process: no link needed.
    if (InLinkChild()) {
        return;
    }
    // nm -D --defined-only lists the dynamic symbols the library defines, with their version
    // suffixes.
    FILE* p = popen("nm -D --defined-only " LINNET_PATH, "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char type = 0;
        char name[400] = {};
        // Skips the address field and reads the type letter and name; type 'A' (absolute) entries
        // are left out.
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && type != 'A') {
            names.emplace_back(name);
        }
    }
    pclose(p);
    // Sorted so the comparison does not depend on nm's output order.
    std::sort(names.begin(), names.end());
    // The card's calls keep their node; each step of the extension has its own.
    const std::vector<std::string> expected = {"GetCardInfo@@LINNET_1.0",
                                               "GetCardNum@@LINNET_1.0",
                                               "GetPort4Card@@LINNET_1.0",
                                               "GetPortFromIndex@@LINNET_1.0",
                                               "GetPortNum4Card@@LINNET_1.0",
                                               "GetPortNum@@LINNET_1.0",
                                               "GetSendStatus@@LINNET_1.0",
                                               "LinnetGetAdapterCount@@LINNET_1.2",
                                               "LinnetGetAdapterInfo@@LINNET_1.2",
                                               "LinnetGetAdapterStats@@LINNET_1.1",
                                               "LinnetGetCardMac@@LINNET_1.1",
                                               "QOR_WR@@LINNET_1.0",
                                               "Send@@LINNET_1.0",
                                               "SetCallback@@LINNET_1.0",
                                               "SetInterval@@LINNET_1.0",
                                               "SetMode@@LINNET_1.0",
                                               "SetPort@@LINNET_1.0"};
    EXPECT_EQ(names, expected);
}

// In a namespace with no interface but a loopback that is down, and without
// the right to capture, the library still loads, counts nothing and unloads.
TEST(WireLoad, LoadsWithoutAdaptersOrCaptureRights) {
    if (!testsupport::RunningAsRoot()) {
        GTEST_SKIP() << "needs root for an empty network namespace";
    }
    // One child runs in a fresh, empty network namespace and the other with its privileges
    // dropped.
    for (const char* how : {"empty", "unprivileged"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (std::string(how) == "empty") {
                // A new network namespace holds only a loopback interface, and it is down.
                if (unshare(CLONE_NEWNET) != 0) {
                    _exit(10);
                }
            } else if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(11);
            }
            Linnet lib;
            std::string why;
            if (!lib.Load(LINNET_PATH, &why)) {
                _exit(12);
            }
            const uint8_t b = 0;
            // Every query must give its empty-state answer; Send and SetMode return 1 when no card
            // exists.
            const bool ok = lib.GetCardNum() == 0 && lib.GetPortNum() == 0 &&
                            lib.GetPortFromIndex(0) == -1 && lib.GetPort4Card(0, 0) == -1 &&
                            lib.Send(0, &b, 1) == 1 && lib.SetMode(0, 0) == 1;
            lib.Unload();
            // Exit codes 10 to 13 name the failing step in the expectation's message.
            _exit(ok ? 0 : 13);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how << " " << status;
    }
}

} // namespace
} // namespace cardlinktest

namespace cardlinktest {
namespace {

TEST_F(WireTest, AdapterRemovedWhileLoadedNeitherSpinsNorHangs) {
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    ASSERT_TRUE(AnnounceAndAck());
    // Deleting one end of a veth pair also deletes its peer, so the capture's interface vanishes
    // while the library is loaded.
    ASSERT_EQ(std::system(("ip link del " + testsupport::LinkInterfaceA()).c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After a 100 ms settle, the process's CPU time over one idle second shows whether any thread
    // is busy-looping.
    const double before = testsupport::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(testsupport::ProcessCpuSeconds() - before, 0.3)
        << "the receive thread must not spin on a dead capture";
    const uint8_t b = 'b';
    EXPECT_EQ(m_lib.Send(0, &b, 1), 5);
    const auto start = Clock::now();
    // Unload must not hang on the capture of the removed interface.
    m_lib.Unload();
    EXPECT_LT(MsSince(start), 500);
}

} // namespace
} // namespace cardlinktest

namespace cardlinktest {
namespace {

std::atomic<int> g_callbackState{0}; // 1 inside, 2 returned
// The 400 ms sleep between the two states means that seeing 2 right after Unload shows Unload
// waited for the callback to return.
void SlowCallback(uint32_t, const uint8_t*, int32_t) {
    g_callbackState.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    g_callbackState.store(2);
}

TEST_F(WireTest, UnloadWaitsForACallbackStillRunning) {
    if (!RunInsideNamespaceA() || !Prepare()) {
        return;
    }
    ASSERT_TRUE(AnnounceAndAck());
    ASSERT_EQ(m_lib.SetCallback(0, &SlowCallback, 0), 0);
    Bytes data = Header(m_peer.LocalMac(), 0, 1);
    AddRecord(data, 4, PortDataRecord(0, {'s'}));
    m_peer.Transmit(data);
    // Unload is called only once the callback is known to be running on the receive thread.
    ASSERT_TRUE(WaitUntil([] { return g_callbackState.load() == 1; }, 1000));
    // The receive thread returns into the library after the callback: the
    // library must not be unmapped before that.
    m_lib.Unload();
    EXPECT_EQ(g_callbackState.load(), 2);
    // The library must be fully unmapped once the callback has finished.
    EXPECT_EQ(dlopen(LINNET_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

} // namespace
} // namespace cardlinktest
