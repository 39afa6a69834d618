// SPDX-License-Identifier: MIT
// The card link library on a real link, each figure next to the least a
// program using libpcap directly must pay on the same link in the same run:
//
//   latency     PortData frame leaving the peer -> port callback, median, p99;
//               baseline: a bare immediate-mode pcap receiver
//   throughput  PortData frames per second into callbacks, none lost;
//               baseline: a bare pcap receive loop with the same filter
//   send        one Send of 64 bytes to an online card, median;
//               baseline: pcap_sendpacket of the same frame
//   cards256    256 cardsim cards of 6 ports: time from the first CardStatus
//               until all are registered; Send to the last port against
//               Send to the first
//   contend     the longest single Send while two threads, or two processes,
//               send on the same adapter in a loop; baseline: the longest
//               Send of one thread sending alone for the same time
//   flood       PortData bytes of a counter pattern that a cardsim card's UART
//               1 delivers in place while another process, with its own
//               library, Sends flat out to UART 0 of the same card;
//               baseline: the same reception without the other process
//   idle        wakeups per second of the library's threads in a program
//               that only has the library loaded and a cardsim card announcing
//               itself every 500 ms; baseline: the card's status frames per
//               second
//
// Every phase runs in a fresh child process, so the library is loaded only
// while its own figure is measured and never competes with the baseline.
// Usage: cardlink_wire_bench [--quick]
//            [latency|throughput|send|cards256|contend|flood|idle]...
#include "wire_harness.h"

#include "frames.h"
#include "line_pattern.h"
#include "linnet_loader.h"
#include "threads.h"

#include "linnet.h"

#include <linux/futex.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace benchwire;

constexpr uint16_t kLinkEtherType = 0xA55A;
constexpr uint32_t kWakeSeq = 0xFFFFFFFFu;
constexpr size_t kPayload = 64;

struct Config {
    bool quick = false;
    int rounds = 3;
    int latencyFrames = 3000;
    int throughputFrames = 50000;
    int sendBlocks = 20;
    int sendCalls = 2000;
    int contendMs = 3000;
    size_t floodBytes = 163840;
    int idleMs = 5000;
};
Config g_cfg;

// ---- the library, loaded by path -------------------------------------------

using testsupport::Linnet;

bool LoadLinnet(Linnet& lib) {
    std::string why;
    if (!lib.Load(LINNET_PATH, &why)) {
        std::fprintf(stderr, "cannot load the library: %s\n", why.c_str());
        return false;
    }
    return true;
}

// ---- frames -----------------------------------------------------------------

using Bytes = std::vector<uint8_t>;
const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Mac MacOf(const std::string& iface) {
    Mac mac{};
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &req) == 0) {
        std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, 6);
    }
    if (s >= 0) {
        close(s);
    }
    return mac;
}

using cardlinktest::AddRecord;
using cardlinktest::FixHeaderChecksum;
using cardlinktest::Header;
using cardlinktest::PortDataRecord;
using cardlinktest::Put32;

constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordHeadSize = 8;
constexpr size_t kRecordChecksumAt = kHeaderSize + 6;
constexpr size_t kRecordDataAt = kHeaderSize + kRecordHeadSize;
constexpr size_t kMinFrame = 60;

// The shared builders address frames to a fixed host; these go to `dst` and
// are padded to Ethernet's minimum, as a card's are.
Bytes Addressed(Bytes f, const Mac& dst) {
    std::copy(dst.begin(), dst.end(), f.begin());
    FixHeaderChecksum(f);
    if (f.size() < kMinFrame) {
        f.resize(kMinFrame, 0);
    }
    return f;
}

// A 6-port CardStatus to broadcast.
Bytes StatusFrame(const Mac& card) {
    cardlinktest::StatusFields fields;
    fields.ports = 6;
    fields.baud = 115200;
    return Addressed(cardlinktest::StatusFrame(card, fields), kBroadcast);
}

// A PortData record (port offset 0, count, bytes) of kPayload bytes; the first
// four carry a sequence number (PatchSequence).
Bytes PortRecordFrame(const Mac& dst, const Mac& src, uint16_t code, uint8_t fill) {
    Bytes f = Header(src, 0, 1);
    AddRecord(f, code, PortDataRecord(0, Bytes(kPayload, fill)));
    return Addressed(std::move(f), dst);
}

Bytes PortDataFrame(const Mac& card, const Mac& host) {
    return PortRecordFrame(host, card, 4, 0x5A);
}

// The same PortSend frame the library builds for Send(port offset 0, 64 bytes).
Bytes PortSendFrame(const Mac& host, const Mac& card) {
    return PortRecordFrame(card, host, 3, 0x33);
}

constexpr size_t kSeqAt = kRecordDataAt + 4; // after the port offset and count

void PatchSequence(Bytes& f, uint32_t seq) {
    Put32(f, kSeqAt, seq);
    const size_t words = (4 + kPayload) / 2;
    cardlinktest::Put16(f, kRecordChecksumAt, cardlinktest::Sum(f, kRecordDataAt, words));
}

uint32_t SequenceIn(const uint8_t* payload) {
    return static_cast<uint32_t>(payload[0]) | static_cast<uint32_t>(payload[1]) << 8 |
           static_cast<uint32_t>(payload[2]) << 16 | static_cast<uint32_t>(payload[3]) << 24;
}

// ---- the bare libpcap side ------------------------------------------------

pcap_t* OpenBareCapture(const std::string& iface) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(iface.c_str(), err);
    if (p == nullptr) {
        return nullptr;
    }
    bpf_program prog{};
    const bool ok = pcap_set_snaplen(p, 65536) == 0 && pcap_set_promisc(p, 0) == 0 &&
                    pcap_set_timeout(p, 40) == 0 && pcap_set_immediate_mode(p, 1) == 0 &&
                    pcap_activate(p) == 0 &&
                    pcap_compile(p, &prog, "ether proto 0xA55A", 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok) {
        std::fprintf(stderr, "pcap on %s: %s\n", iface.c_str(), pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    const bool filtered = pcap_setfilter(p, &prog) == 0;
    pcap_freecode(&prog);
    if (!filtered || pcap_setdirection(p, PCAP_D_IN) != 0) {
        pcap_close(p);
        return nullptr;
    }
    // As the library's own captures: frames going out (the library's, in the
    // Send figure) are not copied into this one's ring.
    const int one = 1;
    setsockopt(pcap_get_selectable_fd(p), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    return p;
}

// ---- arrivals, shared by the baseline receiver and the port callback -------

struct Arrivals {
    std::vector<int64_t> at;
    std::atomic<uint32_t> count{0};
    std::atomic<int64_t> last{0};
    bool wake = false; // futex wake per frame (latency) or not (throughput)
};
Arrivals g_arrivals;

void Arrived(uint32_t seq) {
    const int64_t t = NowNs();
    if (seq == kWakeSeq) {
        return;
    }
    if (seq < g_arrivals.at.size()) {
        g_arrivals.at[seq] = t;
    }
    g_arrivals.last.store(t, std::memory_order_relaxed);
    g_arrivals.count.fetch_add(1, std::memory_order_release);
    if (g_arrivals.wake) {
        syscall(SYS_futex, &g_arrivals.count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

void Reset(size_t frames, bool wake) {
    g_arrivals.at.assign(frames, 0);
    g_arrivals.count.store(0);
    g_arrivals.last.store(0);
    g_arrivals.wake = wake;
}

// Waits until more than `seen` frames arrived; false after timeoutMs.
bool WaitArrival(uint32_t seen, int timeoutMs) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000LL;
    for (;;) {
        const uint32_t now = g_arrivals.count.load(std::memory_order_acquire);
        if (now > seen) {
            return true;
        }
        const int64_t left = deadline - NowNs();
        if (left <= 0) {
            return false;
        }
        timespec ts{0, left > 10000000 ? 10000000 : static_cast<long>(left)};
        syscall(SYS_futex, &g_arrivals.count, FUTEX_WAIT_PRIVATE, now, &ts, nullptr, 0);
    }
}

void OnPortData(uint32_t, const uint8_t* data, int32_t count) {
    if (count >= 4) {
        Arrived(SequenceIn(data));
    }
}

void OnBareFrame(u_char*, const pcap_pkthdr* h, const u_char* bytes) {
    // Only PortData records carry a sequence number.
    if (h->caplen >= kSeqAt + 4 && bytes[32] == 4 && bytes[33] == 0) {
        Arrived(SequenceIn(bytes + kSeqAt));
    }
}

// A bare receive loop on its own thread until stop is set and a frame wakes it.
class BareReceiver {
public:
    explicit BareReceiver(pcap_t* p) : m_p(p), m_thread([this] { Run(); }) {}
    void Stop(const RawSocket& peer, const Bytes& wakeFrame) {
        m_stop.store(true);
        pcap_breakloop(m_p);
        while (!m_ended.load()) {
            peer.Send(wakeFrame);
            SleepUs(2000);
        }
        m_thread.join();
    }

private:
    void Run() {
        while (!m_stop.load()) {
            if (pcap_dispatch(m_p, -1, &OnBareFrame, nullptr) < 0 && !m_stop.load()) {
                SleepUs(1000);
            }
        }
        m_ended.store(true);
    }
    pcap_t* m_p;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// ---- the peer ---------------------------------------------------------------

struct Link {
    RawSocket peer; // the card, in namespace B
    std::string ifA;
    Mac host{};
    Bytes status;
    Bytes data;
    Bytes wake;
};
Link g_link;

bool OpenLink() {
    std::string why;
    g_link.ifA = testsupport::LinkInterfaceA();
    if (!g_link.peer.Open(testsupport::LinkNamespaceB(), testsupport::LinkInterfaceB(),
                          kLinkEtherType, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    g_link.host = MacOf(g_link.ifA);
    g_link.status = StatusFrame(g_link.peer.LocalMac());
    g_link.data = PortDataFrame(g_link.peer.LocalMac(), g_link.host);
    g_link.wake = g_link.data;
    PatchSequence(g_link.wake, kWakeSeq);
    return true;
}

// Loads the library, announces the peer as a 6-port card and binds port 0's
// callback. Answers the port, or -1.
int32_t LoadAndRegister(Linnet& lib) {
    if (!LoadLinnet(lib)) {
        return -1;
    }
    for (int i = 0; i < 40 && lib.GetCardNum() < 1; ++i) {
        g_link.peer.Send(g_link.status);
        SleepUs(50000);
    }
    if (lib.GetCardNum() < 1) {
        std::fprintf(stderr, "the peer card did not register\n");
        return -1;
    }
    const int32_t port = lib.GetPort4Card(0, 0);
    return lib.SetCallback(port, &OnPortData, 7) == 0 ? port : -1;
}

// Keeps the peer card online during long phases.
struct Announcer {
    int64_t next = 0;
    void Tick() {
        const int64_t now = NowNs();
        if (now >= next) {
            g_link.peer.Send(g_link.status);
            next = now + 500000000LL;
        }
    }
};

// ---- latency ------------------------------------------------------------------

std::vector<double> LatencyRun() {
    const int frames = g_cfg.latencyFrames;
    const int warmup = frames / 20;
    std::vector<int64_t> sent(static_cast<size_t>(frames), 0);
    Bytes f = g_link.data;
    Announcer announcer;
    for (int i = 0; i < frames; ++i) {
        announcer.Tick();
        PatchSequence(f, static_cast<uint32_t>(i));
        const uint32_t seen = g_arrivals.count.load(std::memory_order_acquire);
        sent[static_cast<size_t>(i)] = NowNs();
        g_link.peer.Send(f);
        WaitArrival(seen, 200);
        // Let the receiver fall idle again, as between a card's real frames.
        SleepUs(100);
    }
    std::vector<double> delays;
    for (int i = warmup; i < frames; ++i) {
        const int64_t at = g_arrivals.at[static_cast<size_t>(i)];
        if (at != 0) {
            delays.push_back(static_cast<double>(at - sent[static_cast<size_t>(i)]) / 1000.0);
        }
    }
    return delays;
}

std::vector<double> LatencyBaseline() {
    pcap_t* p = OpenBareCapture(g_link.ifA);
    if (p == nullptr) {
        _exit(1);
    }
    Reset(static_cast<size_t>(g_cfg.latencyFrames), true);
    BareReceiver rx(p);
    SleepUs(20000);
    auto delays = LatencyRun();
    rx.Stop(g_link.peer, g_link.wake);
    pcap_close(p);
    return delays;
}

std::vector<double> LatencyLinnet() {
    Linnet lib;
    Reset(static_cast<size_t>(g_cfg.latencyFrames), true);
    if (LoadAndRegister(lib) < 0) {
        _exit(1);
    }
    return LatencyRun();
}

// ---- throughput ----------------------------------------------------------------

// Sends frames as fast as the receiver takes them, with at most `window`
// in flight so that no queue on the way can overflow; answers frames per
// second from the first send to the last arrival, and the frames lost.
std::vector<double> ThroughputRun() {
    const auto frames = static_cast<uint32_t>(g_cfg.throughputFrames);
    // Well inside the capture ring, so a window never overflows it.
    constexpr uint32_t kWindow = 16;
    Bytes f = g_link.data;
    Announcer announcer;
    announcer.Tick();
    SleepUs(20000);
    const int64_t start = NowNs();
    uint32_t sent = 0;
    int64_t stalledSince = 0;
    while (sent < frames) {
        if (sent - g_arrivals.count.load(std::memory_order_acquire) >= kWindow) {
            const int64_t now = NowNs();
            stalledSince = stalledSince == 0 ? now : stalledSince;
            if (now - stalledSince > 500000000LL) {
                break; // frames were lost: the window never drains
            }
            sched_yield();
            continue;
        }
        stalledSince = 0;
        PatchSequence(f, sent);
        if (g_link.peer.Send(f)) {
            ++sent;
        }
        if ((sent & 4095) == 0) {
            announcer.Tick();
        }
    }
    const int64_t deadline = NowNs() + 500000000LL;
    while (g_arrivals.count.load(std::memory_order_acquire) < sent && NowNs() < deadline) {
        SleepUs(200);
    }
    const uint32_t arrived = g_arrivals.count.load(std::memory_order_acquire);
    const double seconds = static_cast<double>(g_arrivals.last.load() - start) / 1e9;
    return {arrived / seconds, static_cast<double>(frames - arrived)};
}

std::vector<double> ThroughputBaseline() {
    pcap_t* p = OpenBareCapture(g_link.ifA);
    if (p == nullptr) {
        _exit(1);
    }
    Reset(0, false);
    BareReceiver rx(p);
    auto result = ThroughputRun();
    rx.Stop(g_link.peer, g_link.wake);
    pcap_stat st{};
    if (pcap_stats(p, &st) == 0 && st.ps_drop > 0) {
        std::fprintf(stderr, "baseline capture dropped %u frames\n", st.ps_drop);
    }
    pcap_close(p);
    return result;
}

std::vector<double> ThroughputLinnet() {
    Linnet lib;
    Reset(0, false);
    if (LoadAndRegister(lib) < 0) {
        _exit(1);
    }
    return ThroughputRun();
}

// ---- send cost -----------------------------------------------------------------

// Sends alternating call by call between the two ways, each timed on its
// own, so that a preemption spoils one sample and not a whole block; answers
// the cost of every call, baseline and library interleaved.
std::vector<double> SendCost() {
    Linnet lib;
    Reset(0, false);
    const int32_t port = LoadAndRegister(lib);
    pcap_t* bare = OpenBareCapture(g_link.ifA);
    if (port < 0 || bare == nullptr) {
        _exit(1);
    }
    const Bytes frame = PortSendFrame(g_link.host, g_link.peer.LocalMac());
    const Bytes payload(kPayload, 0x33);
    const int calls = g_cfg.sendBlocks * g_cfg.sendCalls;
    Announcer announcer;
    std::vector<double> out;
    out.reserve(2 * static_cast<size_t>(calls));
    int failures = 0;
    for (int i = 0; i < calls; ++i) {
        if (i % 1000 == 0) {
            announcer.Tick();
        }
        // The first call of a pair pays for what the previous one left to
        // the kernel: swap the order every time.
        double cost[2];
        for (int k = 0; k < 2; ++k) {
            const int way = (i + k) % 2;
            const int64_t t = NowNs();
            failures +=
                way == 0
                    ? pcap_sendpacket(bare, frame.data(), static_cast<int>(frame.size())) != 0
                    : lib.Send(port, payload.data(), static_cast<int32_t>(payload.size())) != 0;
            cost[way] = static_cast<double>(NowNs() - t);
        }
        out.push_back(cost[0]);
        out.push_back(cost[1]);
    }
    pcap_close(bare);
    if (failures != 0) {
        std::fprintf(stderr, "%d sends failed\n", failures);
        _exit(1);
    }
    return out;
}

// ---- 256 cards ------------------------------------------------------------------

// Answers: registration time in ms, cards registered, then the cost of each
// Send to the first port and to the last port, interleaved.
std::vector<double> ManyCards() {
    constexpr int kCards = 256;
    Linnet lib;
    if (!LoadLinnet(lib)) {
        _exit(1);
    }
    // The first CardStatus to reach namespace A starts the clock.
    RawSocket watch;
    std::string why;
    if (!watch.Open("", g_link.ifA, kLinkEtherType, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        _exit(1);
    }
    std::atomic<int64_t> first{0};
    std::thread watcher([&] {
        uint8_t buf[2048];
        for (;;) {
            const ssize_t n = watch.Receive(buf, sizeof buf, 10000);
            if (n < 0) {
                return;
            }
            if (n >= 34 && buf[32] == 0 && buf[33] == 0) {
                first.store(NowNs());
                return;
            }
        }
    });
    // cardsim refuses more than 64 cards in one process (each needs a
    // stand-in card ID of 0-63), so four processes of 64 cards each share
    // the adapter, with MACs that do not overlap.
    CardsimRunner sims[kCards / 64];
    for (int j = 0; j < kCards / 64; ++j) {
        char macBase[32];
        std::snprintf(macBase, sizeof macBase, "02:ca:dd:15:%02x:00", j);
        if (!sims[j].StartOnLinkB(
                CARDSIM_PATH, {"--cards", "64", "--ports", "6", "--mac-base", macBase}, &why, 0)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            watcher.join();
            return {};
        }
    }
    int64_t all = 0;
    const int64_t deadline = NowNs() + 10000000000LL;
    while (NowNs() < deadline) {
        if (lib.GetCardNum() >= kCards) {
            all = NowNs();
            break;
        }
        SleepUs(1000);
    }
    watcher.join();
    const int cards = lib.GetCardNum();
    if (all == 0 || first.load() == 0) {
        std::fprintf(stderr, "only %d of %d cards registered\n", cards, kCards);
        return {}; // the cardsims stop as they go out of scope
    }
    std::vector<double> out = {static_cast<double>(all - first.load()) / 1e6,
                               static_cast<double>(cards)};
    const int32_t firstPort = lib.GetPort4Card(0, 0);
    const int32_t lastPort = lib.GetPort4Card(kCards - 1, 5);
    const Bytes payload(kPayload, 0x33);
    const int calls = g_cfg.sendBlocks * g_cfg.sendCalls / 4;
    int failures = 0;
    for (int i = 0; i < calls; ++i) {
        double cost[2];
        for (int k = 0; k < 2; ++k) {
            const int way = (i + k) % 2; // order swapped every time
            const int32_t port = way == 0 ? firstPort : lastPort;
            const int64_t t = NowNs();
            failures += lib.Send(port, payload.data(), static_cast<int32_t>(payload.size())) != 0;
            cost[way] = static_cast<double>(NowNs() - t);
        }
        out.push_back(cost[0]);
        out.push_back(cost[1]);
        // Let cardsim keep up with its UARTs.
        SleepUs(50);
    }
    if (failures != 0) {
        std::fprintf(stderr, "%d sends failed\n", failures);
        return {};
    }
    return out;
}

// ---- contention ------------------------------------------------------------------

// Calls Send in a loop until `untilNs`; answers the longest call in ns, the
// calls made, the calls that answered anything but 0 and the last such
// answer (0 when there was none).
std::vector<double> SendUntil(Linnet& lib, int32_t port, int64_t untilNs, bool announce) {
    const Bytes payload(kPayload, 0x44);
    Announcer announcer;
    double longest = 0;
    double calls = 0;
    double failures = 0;
    double answer = 0;
    while (NowNs() < untilNs) {
        if (announce) {
            announcer.Tick();
        }
        const int64_t t = NowNs();
        const int32_t r = lib.Send(port, payload.data(), static_cast<int32_t>(payload.size()));
        longest = std::max(longest, static_cast<double>(NowNs() - t));
        ++calls;
        if (r != 0) {
            ++failures;
            answer = r;
        }
    }
    return {longest, calls, failures, answer};
}

std::vector<double> Worst(const std::vector<std::vector<double>>& parts) {
    std::vector<double> out = {0, 0, 0, 0};
    for (const auto& p : parts) {
        if (p.size() != 4) {
            return {};
        }
        out[0] = std::max(out[0], p[0]);
        out[1] += p[1];
        out[2] += p[2];
        out[3] = p[3] != 0 ? p[3] : out[3];
    }
    return out;
}

// `threads` threads of one process send on the card's adapter at once.
std::vector<double> ContendThreads(int threads) {
    Linnet lib;
    Reset(0, false);
    const int32_t port = LoadAndRegister(lib);
    if (port < 0) {
        _exit(1);
    }
    const int64_t until = NowNs() + static_cast<int64_t>(g_cfg.contendMs) * 1000000LL;
    std::vector<std::vector<double>> parts(static_cast<size_t>(threads));
    std::vector<std::thread> senders;
    for (int i = 0; i < threads; ++i) {
        senders.emplace_back([&, i] { parts[i] = SendUntil(lib, port, until, i == 0); });
    }
    for (auto& t : senders) {
        t.join();
    }
    return Worst(parts);
}

// Two processes, each with the library loaded, send on the same adapter
// index from the same moment on.
std::vector<double> ContendProcesses() {
    const int64_t start = NowNs() + 2000000000LL; // both have loaded and registered by then
    const int64_t until = start + static_cast<int64_t>(g_cfg.contendMs) * 1000000LL;
    auto sender = [&](bool announce) {
        Linnet lib;
        Reset(0, false);
        const int32_t port = LoadAndRegister(lib);
        if (port < 0) {
            return std::vector<double>{};
        }
        while (NowNs() < start) {
            SleepUs(1000);
        }
        return SendUntil(lib, port, until, announce);
    };
    // Forked before either loads the library, so each has its own.
    const ChildRun child = SpawnChild([&] { return sender(false); });
    const std::vector<double> mine = sender(true);
    const std::vector<double> other = CollectChild(child);
    return Worst({mine, other});
}

// ---- a cardsim card -----------------------------------------------------------------

// One cardsim card of two ports announcing itself every 500 ms, as the wire
// tests run it.
bool StartCard(CardsimRunner& sim) {
    std::string why;
    if (!sim.StartOnLinkB(CARDSIM_PATH, {"--ports", "2", "--status-interval", "500"}, &why)) {
        std::fprintf(stderr, "cardsim did not come up: %s\n", why.c_str());
        return false;
    }
    return true;
}

// Loads the library and waits for the card to register.
bool LoadWithCard(Linnet& lib) {
    if (!LoadLinnet(lib)) {
        return false;
    }
    const int64_t deadline = NowNs() + 3000000000LL;
    while (lib.GetCardNum() < 1) {
        if (NowNs() > deadline) {
            std::fprintf(stderr, "cardsim's card did not register\n");
            return false;
        }
        SleepUs(10000);
    }
    return true;
}

// ---- flood --------------------------------------------------------------------------

// Between the receiving process and the sender it forked, in memory both
// map: the sender counts as it goes, the receiver says when to stop.
struct FloodShared {
    std::atomic<bool> stop{false};
    std::atomic<long> sends{0};
    std::atomic<long> refused{0};
};
static_assert(std::atomic<long>::is_always_lock_free);

testsupport::PortInbox g_flood;

void OnFloodData(uint32_t userData, const uint8_t* data, int32_t count) {
    g_flood.Add(userData, data, count);
}

// The other process: its own library, Send of 64 bytes to the card's port 0
// in a loop until told to stop. Answers nothing when it could not start.
std::vector<double> SendFlatOut(FloodShared& shared) {
    Linnet lib;
    if (!LoadWithCard(lib)) {
        return {};
    }
    const Bytes block(kPayload, 0x55);
    while (!shared.stop.load(std::memory_order_relaxed)) {
        if (lib.Send(0, block.data(), static_cast<int32_t>(block.size())) == 0) {
            shared.sends.fetch_add(1, std::memory_order_relaxed);
        } else {
            shared.refused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return {0};
}

enum FloodField : size_t {
    kWritten,
    kDelivered,
    kInPlace,
    kKernelDropped,
    kSeconds,
    kSends,
    kRefused,
    kFloodFields
};

// A counter pattern written into the card's UART 1 and gathered at port 1's
// callback, with or without another process sending flat out on the same
// card. The card answers each of that process's frames with a send status
// list, so this process's capture takes a flood of frames besides the port
// data. Answers the FloodField values.
std::vector<double> FloodRun(bool withSender) {
    CardsimRunner sim;
    if (!StartCard(sim)) {
        return {};
    }
    void* mem = mmap(nullptr, sizeof(FloodShared), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return {};
    }
    auto* shared = new (mem) FloodShared;
    ChildRun sender;
    // Forked before this process loads the library, so each has its own.
    if (withSender) {
        sender = SpawnChild([shared] { return SendFlatOut(*shared); });
    }
    auto stopSender = [&] {
        shared->stop.store(true);
        return !withSender || !CollectChild(sender).empty();
    };
    Linnet lib;
    g_flood.Clear();
    bool ready = LoadWithCard(lib) && lib.SetCallback(1, &OnFloodData, 0) == 0;
    // The flood is under way before the data flows.
    const int64_t deadline = NowNs() + 5000000000LL;
    while (ready && withSender && shared->sends.load() < 1000) {
        ready = NowNs() < deadline;
        SleepUs(10000);
    }
    const int line = ready ? testsupport::OpenRawLine(sim.Uart(0, 1)) : -1;
    if (line < 0) {
        std::fprintf(stderr, "flood: %s\n",
                     ready ? "cannot open the card's UART 1" : "the sender did not get going");
        stopSender();
        return {};
    }
    const long sendsBefore = shared->sends.load();
    const int64_t start = NowNs();
    const testsupport::PatternArrival arrival =
        testsupport::PassPattern(line, testsupport::CounterPattern(g_cfg.floodBytes), g_flood);
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    const long sends = shared->sends.load() - sendsBefore;
    close(line);
    if (!stopSender()) {
        std::fprintf(stderr, "flood: the sender failed\n");
        return {};
    }
    LinnetAdapterStats stats{};
    if (lib.LinnetGetAdapterStats(1, &stats) != 0) {
        std::fprintf(stderr, "flood: no adapter counters\n");
        return {};
    }
    std::vector<double> out(kFloodFields);
    out[kWritten] = static_cast<double>(arrival.written);
    out[kDelivered] = static_cast<double>(arrival.delivered);
    out[kInPlace] = static_cast<double>(arrival.inPlace);
    out[kKernelDropped] = static_cast<double>(stats.kernelDropped);
    out[kSeconds] = seconds;
    out[kSends] = static_cast<double>(sends);
    out[kRefused] = static_cast<double>(shared->refused.load());
    munmap(mem, sizeof(FloodShared));
    return out;
}

// ---- idle -----------------------------------------------------------------------------

// Answers the card's status frames per second and the wakeups per second of
// the library's threads (named linnet-...) over g_cfg.idleMs, and the
// window's length in seconds; prints each thread's share.
std::vector<double> IdleRun() {
    CardsimRunner sim;
    Linnet lib;
    if (!StartCard(sim) || !LoadWithCard(lib)) {
        return {};
    }
    // Past the start-up's own wakeups.
    SleepUs(300000);
    LinnetAdapterStats before{};
    LinnetAdapterStats after{};
    const bool counted = lib.LinnetGetAdapterStats(0, &before) == 0;
    const auto threadsBefore = testsupport::WakeupsOfThreads("linnet-");
    const int64_t start = NowNs();
    SleepUs(static_cast<long>(g_cfg.idleMs) * 1000);
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    const auto threadsAfter = testsupport::WakeupsOfThreads("linnet-");
    if (!counted || lib.LinnetGetAdapterStats(0, &after) != 0 || threadsAfter.empty()) {
        std::fprintf(stderr, "idle: no adapter counters or no library threads\n");
        return {};
    }
    const auto frames = static_cast<double>(after.framesReceived - before.framesReceived);
    const auto wakeups = static_cast<double>(testsupport::TotalWakeups(threadsAfter) -
                                             testsupport::TotalWakeups(threadsBefore));
    std::printf("idle: %.1f s, %.0f card link frames, %.0f wakeups:", seconds, frames, wakeups);
    for (const auto& t : threadsAfter) {
        long was = 0;
        for (const auto& b : threadsBefore) {
            was = b.tid == t.tid ? b.wakeups : was;
        }
        std::printf(" %s %ld", t.name.c_str(), t.wakeups - was);
    }
    std::printf("\n");
    return {frames / seconds, wakeups / seconds, seconds};
}

// ---- reports ----------------------------------------------------------------------

std::vector<double> Every(const std::vector<double>& v, size_t from, size_t step) {
    std::vector<double> out;
    for (size_t i = from; i < v.size(); i += step) {
        out.push_back(v[i]);
    }
    return out;
}

bool Append(std::vector<double>& all, const std::vector<double>& part, const char* what) {
    if (part.empty()) {
        std::fprintf(stderr, "%s failed\n", what);
        return false;
    }
    all.insert(all.end(), part.begin(), part.end());
    return true;
}

// Phases that need cardsim are left out, not failed, in a build without it.
bool NoCardsim(const char* phase) {
    if (std::string(CARDSIM_PATH).empty()) {
        std::fprintf(stderr, "%s: cardsim is not built\n", phase);
        return true;
    }
    return false;
}

bool Latency() {
    std::vector<double> base;
    std::vector<double> lib;
    for (int r = 0; r < g_cfg.rounds; ++r) {
        if (!Append(base, InChild(LatencyBaseline), "latency baseline") ||
            !Append(lib, InChild(LatencyLinnet), "latency through the library")) {
            return false;
        }
    }
    Figure("linnet_latency_median", Median(base), Median(lib), "us");
    Figure("linnet_latency_p99", Percentile(base, 99), Percentile(lib, 99), "us");
    return true;
}

bool Throughput() {
    std::vector<double> base;
    std::vector<double> lib;
    for (int r = 0; r < g_cfg.rounds; ++r) {
        if (!Append(base, InChild(ThroughputBaseline), "throughput baseline") ||
            !Append(lib, InChild(ThroughputLinnet), "throughput through the library")) {
            return false;
        }
    }
    Figure("linnet_throughput", Median(Every(base, 0, 2)), Median(Every(lib, 0, 2)), "frames/s");
    double lostBase = 0;
    double lostLib = 0;
    for (double x : Every(base, 1, 2)) {
        lostBase += x;
    }
    for (double x : Every(lib, 1, 2)) {
        lostLib += x;
    }
    Figure("linnet_throughput_lost", lostBase, lostLib, "frames");
    return true;
}

bool SendFigure() {
    const auto v = InChild(SendCost);
    if (v.empty()) {
        std::fprintf(stderr, "send cost failed\n");
        return false;
    }
    Figure("linnet_send", Median(Every(v, 0, 2)), Median(Every(v, 1, 2)), "ns");
    return true;
}

bool Cards256() {
    if (NoCardsim("cards256")) {
        return true;
    }
    const auto v = InChild(ManyCards);
    if (v.size() < 2) {
        std::fprintf(stderr, "256 cards failed\n");
        return false;
    }
    Figure("linnet_256_registration", v[0], "ms");
    Figure("linnet_256_send_last", Median(Every(v, 2, 2)), Median(Every(v, 3, 2)), "ns");
    return true;
}

bool Contend() {
    const auto alone = InChild([] { return ContendThreads(1); });
    const auto threads = InChild([] { return ContendThreads(2); });
    const auto processes = InChild(ContendProcesses);
    if (alone.size() != 4 || threads.size() != 4 || processes.size() != 4) {
        std::fprintf(stderr, "contention failed\n");
        return false;
    }
    if (threads[2] != 0 || processes[2] != 0) {
        std::fprintf(stderr,
                     "contention: %.0f of %.0f sends (threads), %.0f of %.0f (processes) "
                     "did not answer 0 (last answers %.0f, %.0f)\n",
                     threads[2], threads[1], processes[2], processes[1], threads[3], processes[3]);
        return false;
    }
    Figure("linnet_send_longest_two_threads", alone[0] / 1e3, threads[0] / 1e3, "us");
    Figure("linnet_send_longest_two_processes", alone[0] / 1e3, processes[0] / 1e3, "us");
    return true;
}

bool Flood() {
    if (NoCardsim("flood")) {
        return true;
    }
    double alone = 0;
    double flooded = 0;
    double lostAlone = 0;
    double lost = 0;
    double dropped = 0;
    for (int r = 0; r < g_cfg.rounds; ++r) {
        const auto a = InChild([] { return FloodRun(false); });
        const auto f = InChild([] { return FloodRun(true); });
        if (a.size() != kFloodFields || f.size() != kFloodFields) {
            std::fprintf(stderr, "flood failed\n");
            return false;
        }
        std::printf(
            "flood round %d: alone %.0f of %.0f bytes in place (%.0f delivered) in %.2f "
            "s, kernel drops %.0f; with the sender %.0f of %.0f in place (%.0f) in %.2f s, kernel "
            "drops %.0f, its Sends meanwhile %.0f (%.0f/s), refused %.0f\n",
            r + 1, a[kInPlace], a[kWritten], a[kDelivered], a[kSeconds], a[kKernelDropped],
            f[kInPlace], f[kWritten], f[kDelivered], f[kSeconds], f[kKernelDropped], f[kSends],
            f[kSends] / f[kSeconds], f[kRefused]);
        alone += a[kInPlace];
        flooded += f[kInPlace];
        // Bytes that never came; after the first of them nothing is in place.
        lostAlone += std::max(0.0, static_cast<double>(g_cfg.floodBytes) - a[kDelivered]);
        lost += std::max(0.0, static_cast<double>(g_cfg.floodBytes) - f[kDelivered]);
        dropped += a[kKernelDropped] + f[kKernelDropped];
        if (f[kSends] < 1000 || f[kRefused] != 0) {
            std::fprintf(stderr,
                         "flood: the sender did not send flat out (%.0f Sends, %.0f "
                         "refused)\n",
                         f[kSends], f[kRefused]);
            return false;
        }
    }
    if (lost != 0 || lostAlone != 0) {
        std::fprintf(stderr, "flood: %.0f bytes lost with the sender, %.0f without\n", lost,
                     lostAlone);
    }
    char extra[128];
    std::snprintf(extra, sizeof extra, "lost=%.0f lost_baseline=%.0f kernel_dropped=%.0f", lost,
                  lostAlone, dropped);
    Figure("linnet_flood_delivered", alone, flooded, "bytes", extra);
    return true;
}

bool Idle() {
    if (NoCardsim("idle")) {
        return true;
    }
    const auto v = InChild(IdleRun);
    if (v.size() != 3) {
        std::fprintf(stderr, "idle failed\n");
        return false;
    }
    // The window's length lets the goal allow the watchdog's one tick that
    // may fall at either edge of it.
    char extra[64];
    std::snprintf(extra, sizeof extra, "seconds=%.2f", v[2]);
    Figure("linnet_idle_wakeups", v[0], v[1], "/s", extra);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::pair<const char*, bool (*)()> phases[] = {
        {"latency", Latency},   {"throughput", Throughput}, {"send", SendFigure},
        {"cards256", Cards256}, {"contend", Contend},       {"flood", Flood},
        {"idle", Idle}};
    // Every argument is checked before the link is made or a phase runs.
    std::vector<bool (*)()> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto* hit = std::find_if(std::begin(phases), std::end(phases),
                                       [&](const auto& p) { return arg == p.first; });
        if (hit != std::end(phases)) {
            chosen.push_back(hit->second);
        } else if (arg != "--quick") {
            std::fprintf(stderr,
                         "unknown argument %s\nusage: cardlink_wire_bench [--quick] "
                         "[latency|throughput|send|cards256|contend|flood|idle]...\n",
                         arg.c_str());
            return 2;
        }
    }
    if (chosen.empty()) {
        for (const auto& p : phases) {
            chosen.push_back(p.second);
        }
    }
    const int outer = RunInsideNamespaceA(argc, argv, "lbn");
    if (outer >= 0) {
        return outer;
    }
    signal(SIGPIPE, SIG_IGN);
    if (HasFlag(argc, argv, "--quick")) {
        g_cfg = {true, 1, 100, 2000, 2, 200, 300, 16384, 2000};
    }
    if (!OpenLink()) {
        return 1;
    }
    bool ok = true;
    for (auto* phase : chosen) {
        ok = phase() && ok;
    }
    return ok ? 0 : 1;
}
