// SPDX-License-Identifier: MIT
// Faults over a real link, with the library loaded in namespace A and the
// card side in namespace B: a flood of bad frames around a good card, the
// link going down and up, a card that keeps falling silent, cardsim killed
// and restarted, a long random stream both ways, and no right to capture.
//
// Sizes for CI are small; the environment raises them for runs by hand:
//   RELIABILITY_FLOOD_SECONDS (default 20), RELIABILITY_FLOOD_MBIT (default
//   100, 0 = as fast as possible), RELIABILITY_STREAM_BYTES
//   (default 2 MiB each way), RELIABILITY_SILENCE_CYCLES (default 3).
#include "wire_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace cardlinktest {
namespace {

long EnvNumber(const char* name, long fallback) {
    const std::string v = EnvOr(name);
    return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 0);
}

long RssKiB() {
    long kib = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) {
                break;
            }
        }
        std::fclose(f);
    }
    return kib;
}

// Port data for the good card: each payload names its port and carries a
// running number, so a byte on the wrong port or a torn payload shows.
Bytes GoodPayload(int port, uint32_t n) {
    Bytes p(16);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(i < 4 ? (n >> (8 * i)) : (port * 16 + i));
    }
    return p;
}

struct GoodInbox {
    std::mutex m;
    uint32_t delivered[2] = {0, 0};
    uint32_t wrong = 0;
    std::atomic<uint32_t> total{0};
};
GoodInbox g_good;

void GoodCallback(uint32_t userData, const uint8_t* data, int32_t count) {
    const int port = static_cast<int>(userData) - 100;
    bool ok = (port == 0 || port == 1) && count == 16;
    for (int32_t i = 4; ok && i < count; ++i) {
        ok = data[i] == static_cast<uint8_t>(port * 16 + i);
    }
    std::lock_guard<std::mutex> hold(g_good.m);
    if (ok) {
        ++g_good.delivered[port];
    } else {
        ++g_good.wrong;
    }
    g_good.total.fetch_add(1);
}

Mac FloodMac(uint32_t i) {
    return {0x02,
            0xF1,
            0x00,
            static_cast<uint8_t>(i >> 16),
            static_cast<uint8_t>(i >> 8),
            static_cast<uint8_t>(i)};
}

Bytes Broadcast(Bytes f) {
    std::fill(f.begin(), f.begin() + 6, 0xFF);
    FixHeaderChecksum(f);
    return f;
}

// Frames the library must drop without registering anything: random bytes,
// broken headers, frames cut short, records reaching past the frame, port
// data from strangers or for ports the good card lacks, oversized (jumbo)
// port data, announcements of impossible port counts.
std::vector<Bytes> BadFrames(const Mac& good, std::mt19937& rng) {
    std::vector<Bytes> frames;
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    for (uint32_t i = 0; i < 2048; ++i) {
        Bytes f;
        switch (i % 9) {
        case 0: { // random bytes under the right EtherType
            f.resize(14 + rng() % 1500);
            std::generate(f.begin(), f.end(), byte);
            std::fill(f.begin(), f.begin() + 6, 0xFF);
            f[12] = 0xA5;
            f[13] = 0x5A;
            break;
        }
        case 1: { // header checksum off by one
            f = Broadcast(StatusFrame(FloodMac(i), StatusFields()));
            f[30] ^= 1;
            break;
        }
        case 2: { // undersize: a valid frame cut anywhere before 60 bytes
            f = Broadcast(StatusFrame(FloodMac(i), StatusFields()));
            f.resize(14 + rng() % 46);
            break;
        }
        case 3: { // jumbo port data for the good card: more than the receive buffer
            f = Header(good, 0, 1);
            Bytes payload(4000 + rng() % 4000);
            std::generate(payload.begin(), payload.end(), byte);
            AddRecord(f, 4, PortDataRecord(0, payload));
            f = Broadcast(f);
            break;
        }
        case 4: { // well-formed port data from a card nobody announced
            f = Header(FloodMac(i), 0, 1);
            AddRecord(f, 4, PortDataRecord(0, {1, 2, 3}));
            f = Broadcast(f);
            break;
        }
        case 5: { // the good card's MAC, ports it lacks or counts that lie
            f = Header(good, 0, 1);
            const int16_t ports[] = {2, 6, 15, -1, 0x7FFF};
            Bytes d = PortDataRecord(ports[rng() % 5], {9, 9, 9, 9});
            if (rng() % 2 != 0) {
                d = PortDataRecord(0, {9, 9, 9, 9});
                Put16(d, 2, static_cast<uint16_t>(0x8000 | rng())); // negative count
            }
            AddRecord(f, 4, d);
            f = Broadcast(f);
            break;
        }
        case 6: { // announcements no card can make
            StatusFields s;
            const int32_t counts[] = {7, 100, -1, 0x7FFFFFFF};
            s.ports = counts[rng() % 4];
            f = Broadcast(StatusFrame(FloodMac(i), s));
            break;
        }
        case 7: { // a CardStatus too short to hold its fields
            f = Header(FloodMac(i), 0, 1);
            AddRecord(f, 0, Bytes(100, 0));
            f = Broadcast(f);
            break;
        }
        default: { // a record head whose length reaches far past the frame
            f = Header(good, 0, 1);
            AddRecord(f, 4, PortDataRecord(1, {5, 5}));
            Put16(f, 34, 1400);
            f = Broadcast(f);
            break;
        }
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

void StreamCallback(uint32_t userData, const uint8_t* data, int32_t count);

class WireFaults : public LinnetTest {
protected:
    WireFaults() : LinnetTest(LINNET_PATH) {}
    bool Inside() { return RunInsideNamespaceA(); }
    // cardsim started with args, the library loaded and the card seen,
    // StreamCallback set on `port`, and that port's UART line opened.
    void StartStreaming(CardsimRunner& sim, const std::vector<std::string>& args, int port,
                        int& uart) {
        std::string why;
        ASSERT_TRUE(sim.StartOnLinkB(CARDSIM_PATH, args, &why)) << why;
        ASSERT_TRUE(Load());
        ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 3000));
        ASSERT_EQ(m_lib.SetCallback(port, &StreamCallback, 0x5EED), 0);
        uart = OpenUart(sim.Uart(0, port));
        ASSERT_GE(uart, 0);
    }
};

TEST_F(WireFaults, FloodOfBadFramesFromManyMacsLeavesTheGoodCardDelivering) {
    if (!Inside()) {
        return;
    }
    const std::string nsB = testsupport::LinkNamespaceB();
    const std::string ifA = testsupport::LinkInterfaceA();
    const std::string ifB = testsupport::LinkInterfaceB();
    // Jumbo frames on the link, so oversized frames really reach the library.
    ASSERT_EQ(std::system(("ip link set " + ifA + " mtu 9000").c_str()), 0);
    ASSERT_EQ(std::system(("ip -n " + nsB + " link set " + ifB + " mtu 9000").c_str()), 0);

    RawPeer good;
    std::string why;
    ASSERT_TRUE(good.Open(&why)) << why;
    // Protocol 0: it only sends, frames as given (no checksum fix, no
    // padding), so broken frames reach the wire as built.
    testsupport::RawSocket flood;
    ASSERT_TRUE(flood.Open(nsB, ifB, 0, &why)) << why;
    ASSERT_TRUE(Load());
    StatusFields s;
    s.ports = 2;
    good.Transmit(StatusFrame(good.LocalMac(), s));
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 2000));
    ASSERT_EQ(m_lib.SetCallback(0, &GoodCallback, 100), 0);
    ASSERT_EQ(m_lib.SetCallback(1, &GoodCallback, 101), 0);

    std::mt19937 rng(8);
    const std::vector<Bytes> bad = BadFrames(good.LocalMac(), rng);
    const long seconds = EnvNumber("RELIABILITY_FLOOD_SECONDS", 20);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> floodFrames{0};
    std::atomic<uint64_t> floodBytes{0};
    std::atomic<uint32_t> registerFrom{0}; // > 0: the flood also announces that many cards
    // Paced to a 100 Mbit/s link by default; 0 floods as fast as the machine can.
    const long mbit = EnvNumber("RELIABILITY_FLOOD_MBIT", 100);
    const auto floodStart = Clock::now();
    std::thread flooder([&] {
        size_t i = 0;
        uint32_t announced = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            while (mbit > 0 && !stop.load(std::memory_order_relaxed) &&
                   static_cast<double>(floodBytes.load(std::memory_order_relaxed)) >
                       static_cast<double>(mbit) * 125.0 *
                           static_cast<double>(MsSince(floodStart))) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            const Bytes* f = &bad[i++ % bad.size()];
            Bytes status;
            const uint32_t cards = registerFrom.load(std::memory_order_relaxed);
            if (cards > 0 && i % 8 == 0) {
                // The same MACs again and again: each stays one card.
                StatusFields many;
                many.ports = 1 + static_cast<int32_t>(announced % 6);
                status = Broadcast(StatusFrame(FloodMac(0x10000 + announced % cards), many));
                ++announced;
                f = &status;
            }
            if (send(flood.Fd(), f->data(), f->size(), 0) > 0) {
                floodFrames.fetch_add(1, std::memory_order_relaxed);
                floodBytes.fetch_add(f->size(), std::memory_order_relaxed);
            }
        }
    });

    // The good card speaks as a card does: status twice a second, port data
    // every 2 ms alternating between its ports.
    uint32_t sent = 0;
    long rssAfterBadOnly = 0;
    long rssStart = 0;
    uint32_t deliveredAtLastSecond = 0;
    int silentSeconds = 0;
    int mostCards = 0;
    const auto start = Clock::now();
    auto lastStatus = start;
    auto lastSecond = start;
    bool registering = false;
    while (MsSince(start) < seconds * 1000) {
        Bytes f = Header(good.LocalMac(), 0, 1);
        AddRecord(f, 4,
                  PortDataRecord(static_cast<int16_t>(sent % 2), GoodPayload(sent % 2, sent)));
        good.Transmit(f);
        ++sent;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastStatus)
                .count() >= 500) {
            good.Transmit(StatusFrame(good.LocalMac(), s));
            lastStatus = Clock::now();
        }
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSecond)
                .count() >= 1000) {
            const uint32_t now = g_good.total.load();
            silentSeconds += now == deliveredAtLastSecond ? 1 : 0;
            deliveredAtLastSecond = now;
            mostCards = std::max(mostCards, m_lib.GetCardNum());
            lastSecond = Clock::now();
            const long elapsed = MsSince(start);
            if (rssStart == 0 && elapsed >= 2000) {
                rssStart = RssKiB(); // after the first frames warmed every path
            }
            // The second half adds announcements from 2000 new MACs: the cost
            // of each registered card is measured, since cards are kept until unload.
            if (!registering && elapsed >= seconds * 500) {
                rssAfterBadOnly = RssKiB();
                registerFrom.store(2000);
                registering = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    flooder.join();
    const long rssEnd = RssKiB();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::lock_guard<std::mutex> hold(g_good.m);
    const uint32_t delivered = g_good.delivered[0] + g_good.delivered[1];
    const double rate = static_cast<double>(floodFrames.load()) / static_cast<double>(seconds);
    std::printf("flood (%ld Mbit/s, 0 = unpaced): %llu frames (%.0f/s, %.1f MB/s), good card %u "
                "sent, %u delivered "
                "(%.1f%%), wrong %u; RSS %ld KiB at 2 s, %ld KiB before registrations, %ld KiB "
                "at end; most cards online %d\n",
                mbit, static_cast<unsigned long long>(floodFrames.load()), rate,
                static_cast<double>(floodBytes.load()) / 1e6 / static_cast<double>(seconds), sent,
                delivered, 100.0 * delivered / std::max(1u, sent), g_good.wrong, rssStart,
                rssAfterBadOnly, rssEnd, mostCards);
    RecordProperty("flood_frames", std::to_string(floodFrames.load()));
    RecordProperty("good_sent", std::to_string(sent));
    RecordProperty("good_delivered", std::to_string(delivered));
    RecordProperty("rss_kib_growth_bad_frames", std::to_string(rssAfterBadOnly - rssStart));
    RecordProperty("rss_kib_growth_registrations", std::to_string(rssEnd - rssAfterBadOnly));

    EXPECT_GT(rate, 1000.0) << "the flood must actually run at a high rate";
    EXPECT_EQ(g_good.wrong, 0u) << "no torn payload, no byte on the wrong port";
    EXPECT_EQ(silentSeconds, 0) << "delivery to the good card never stopped for a second";
    // At a link's rate the receive thread keeps up. Unpaced, the flood
    // outruns it (it shares two CPUs with the flood's sender here) and the
    // kernel's capture ring drops frames without looking at them, good ones
    // too; a fair share must still arrive.
    if (mbit > 0) {
        EXPECT_GE(delivered, sent * 9 / 10) << "the good card's data kept flowing";
    } else {
        EXPECT_GE(delivered, sent / 4) << "the good card's data kept flowing";
    }
    EXPECT_GT(g_good.delivered[0], 0u);
    EXPECT_GT(g_good.delivered[1], 0u);
    // Bad frames allocate nothing: growth while only they flowed stays small.
    EXPECT_LT(rssAfterBadOnly - rssStart, 1024) << "KiB grown under bad frames alone";
    // Every announced MAC is a card kept until unload: at most 2000 more cards,
    // each a record of a few hundred bytes.
    EXPECT_LT(rssEnd - rssAfterBadOnly, 4096) << "KiB grown for 2000 registered cards";
    EXPECT_GT(mostCards, 1000) << "the flood's announcements did register cards";
    EXPECT_LE(mostCards, 2001);
    // The library still answers and the good card is still served.
    const uint8_t b = 'z';
    EXPECT_EQ(m_lib.Send(0, &b, 1), 0);
}

TEST_F(WireFaults, LinkDownAndUpRefusesSendsThenReceivesAgain) {
    if (!Inside()) {
        return;
    }
    RawPeer peer;
    std::string why;
    ASSERT_TRUE(peer.Open(&why)) << why;
    ASSERT_TRUE(Load());
    StatusFields s;
    s.ports = 2;
    peer.Transmit(StatusFrame(peer.LocalMac(), s));
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 2000));
    ASSERT_EQ(m_lib.SetCallback(1, &GoodCallback, 101), 0);
    const std::string ifA = testsupport::LinkInterfaceA();
    const uint8_t b = 'u';
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(std::system(("ip link set " + ifA + " down").c_str()), 0);
        // Down for longer than several capture timeouts of the receive thread.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(m_lib.Send(0, &b, 1), 5);
            EXPECT_EQ(m_lib.SetPort(1, 9600, 0, 8, 1), 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        EXPECT_EQ(m_lib.GetSendStatus(0), 5);
        ASSERT_EQ(std::system(("ip link set " + ifA + " up").c_str()), 0);

        // Sends go out again, and the receive thread picks up frames again.
        ASSERT_TRUE(WaitUntil([&] { return m_lib.Send(0, &b, 1) == 0; }, 2000));
        Bytes got;
        bool seen = false;
        while (!seen && peer.Receive(&got, 1000)) {
            seen = Get16(got, 32) == 3 && got[44] == 'u';
        }
        EXPECT_TRUE(seen) << "the PortSend reached the card";
        const uint32_t before = g_good.total.load();
        ASSERT_TRUE(WaitUntil(
            [&] {
                Bytes f = Header(peer.LocalMac(), 0, 1);
                AddRecord(f, 4, PortDataRecord(1, GoodPayload(1, 0)));
                peer.Transmit(f);
                return g_good.total.load() > before;
            },
            2000))
            << "port data delivered after the link came back";
        peer.Transmit(StatusFrame(peer.LocalMac(), s));
    }
    std::lock_guard<std::mutex> hold(g_good.m);
    EXPECT_EQ(g_good.wrong, 0u);
}

struct Stream {
    std::mutex m;
    Bytes bytes;
    uint32_t wrongUser = 0;
};
Stream g_stream;
void StreamCallback(uint32_t userData, const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> hold(g_stream.m);
    g_stream.wrongUser += userData == 0x5EED ? 0 : 1;
    g_stream.bytes.insert(g_stream.bytes.end(), data, data + count);
}
size_t StreamSize() {
    std::lock_guard<std::mutex> hold(g_stream.m);
    return g_stream.bytes.size();
}

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(rng());
    }
    // Every byte value appears, whatever the size.
    for (size_t v = 0; v < 256 && v < n; ++v) {
        b[v * (n / 256)] = static_cast<uint8_t>(v);
    }
    return b;
}

TEST_F(WireFaults, RandomStreamBothWaysArrivesByteForByte) {
    if (!Inside()) {
        return;
    }
    const size_t total = static_cast<size_t>(EnvNumber("RELIABILITY_STREAM_BYTES", 2 << 20));
    CardsimRunner sim;
    int uart = -1;
    // Raw speed, and room in the card's transmit buffer for the sender's window.
    ASSERT_NO_FATAL_FAILURE(StartStreaming(sim,
                                           {"--ports", "2", "--status-interval", "200",
                                            "--line-timing", "off", "--tx-buffer", "65536"},
                                           1, uart));

    // Card to host: written into the UART's line, delivered as port data.
    // The writer keeps at most 64 KiB ahead of what arrived, as a line would.
    const Bytes up = RandomBytes(total, 1);
    auto t0 = Clock::now();
    size_t written = 0;
    while (written < total && MsSince(t0) < 60000) {
        if (written - StreamSize() < 64 * 1024) {
            const ssize_t w =
                write(uart, up.data() + written, std::min<size_t>(4096, total - written));
            written += w > 0 ? static_cast<size_t>(w) : 0;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return StreamSize() >= total; }, 5000))
        << StreamSize() << " of " << total << " bytes arrived";
    const long upMs = std::max(1L, MsSince(t0));
    {
        std::lock_guard<std::mutex> hold(g_stream.m);
        EXPECT_EQ(g_stream.wrongUser, 0u);
        ASSERT_EQ(g_stream.bytes.size(), total);
        EXPECT_TRUE(g_stream.bytes == up) << "card to host stream differs";
    }

    // Host to card: Send in the largest chunks it takes, read back
    // from the UART's line. The card reports 6 in the status word's low byte
    // only when its transmit buffer overflowed; that loss is the one the
    // design allows.
    const Bytes down = RandomBytes(total, 2);
    Bytes got;
    got.reserve(total);
    std::atomic<size_t> gotSize{0};
    std::atomic<bool> readerStop{false};
    std::thread reader([&] {
        uint8_t buf[65536];
        while (!readerStop.load()) {
            pollfd p{uart, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                const ssize_t n = read(uart, buf, sizeof buf);
                if (n > 0) {
                    got.insert(got.end(), buf, buf + n);
                    gotSize.store(got.size());
                }
            }
        }
    });
    t0 = Clock::now();
    int refused = 0;
    int overflowed = 0;
    constexpr size_t kChunk = 1024; // the most one Send takes
    for (size_t at = 0; at < total; at += kChunk) {
        // Keep within what the card's line queue holds, as a sender that
        // watches the line would.
        while (at - gotSize.load() > 48 * 1024 && MsSince(t0) < 60000) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const int32_t n = static_cast<int32_t>(std::min(kChunk, total - at));
        refused += m_lib.Send(1, down.data() + at, n) != 0 ? 1 : 0;
        overflowed += (m_lib.GetSendStatus(1) & 0xFF) == 6 ? 1 : 0;
    }
    const long downSendMs = std::max(1L, MsSince(t0));
    overflowed += (m_lib.GetSendStatus(1) & 0xFF) == 6 ? 1 : 0;
    // The line is drained once its byte count stops growing.
    for (size_t last = SIZE_MAX; gotSize.load() < total && gotSize.load() != last;) {
        last = gotSize.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    readerStop.store(true);
    reader.join();
    close(uart);
    std::printf("stream %zu bytes: card->host %ld ms (%.2f MB/s); host->card %ld ms "
                "(%.2f MB/s), %zu bytes at the line, sends refused %d, overflow reports %d\n",
                total, upMs, static_cast<double>(total) / 1e3 / static_cast<double>(upMs),
                downSendMs, static_cast<double>(total) / 1e3 / static_cast<double>(downSendMs),
                got.size(), refused, overflowed);
    RecordProperty("stream_bytes", std::to_string(total));
    EXPECT_EQ(refused, 0);
    if (overflowed == 0) {
        ASSERT_EQ(got.size(), total);
        EXPECT_TRUE(got == down) << "host to card stream differs";
    } else {
        // Lost bytes are whole tails of sends; what arrived is in order and unchanged.
        size_t j = 0;
        for (size_t i = 0; i < down.size() && j < got.size(); ++i) {
            j += down[i] == got[j] ? 1 : 0;
        }
        EXPECT_EQ(j, got.size()) << "arrived bytes are a subsequence of the stream";
    }
}

TEST_F(WireFaults, CardFallingSilentAgainAndAgainReturnsEveryTime) {
    if (!Inside()) {
        return;
    }
    CardsimRunner sim;
    int uart = -1;
    ASSERT_NO_FATAL_FAILURE(
        StartStreaming(sim, {"--ports", "3", "--status-interval", "100"}, 2, uart));
    const long cycles = EnvNumber("RELIABILITY_SILENCE_CYCLES", 3);
    const uint8_t b = 's';
    for (long cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(sim.Signal(SIGUSR1));
        ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 0; }, 3000));
        EXPECT_EQ(m_lib.Send(2, &b, 1), 1) << "an offline card's port is refused";
        ASSERT_TRUE(sim.Signal(SIGUSR2));
        ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 1; }, 1000));
        EXPECT_EQ(m_lib.GetPortNum(), 3) << "same ports, no new card";
        EXPECT_EQ(m_lib.GetPortFromIndex(2), 2);
        const size_t before = StreamSize();
        const char text[] = "back";
        ASSERT_EQ(write(uart, text, 4), 4);
        ASSERT_TRUE(WaitUntil([&] { return StreamSize() == before + 4; }, 2000));
        EXPECT_EQ(m_lib.Send(2, &b, 1), 0);
        EXPECT_EQ(ReadFor(uart, 1, 1000), Bytes{'s'});
    }
    std::lock_guard<std::mutex> hold(g_stream.m);
    EXPECT_EQ(g_stream.wrongUser, 0u);
    close(uart);
}

TEST_F(WireFaults, CardsimKilledMidStreamAndRestartedKeepsTheSameCards) {
    if (!Inside()) {
        return;
    }
    const std::vector<std::string> args = {"--cards",           "2",  "--ports", "2,1",
                                           "--status-interval", "100"};
    auto first = std::make_unique<CardsimRunner>();
    std::string why;
    ASSERT_TRUE(first->StartOnLinkB(CARDSIM_PATH, args, &why)) << why;
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 2; }, 3000));
    ASSERT_EQ(m_lib.GetPortNum(), 3);
    ASSERT_EQ(m_lib.SetCallback(2, &StreamCallback, 0x5EED), 0); // card 1, its only port

    // Mid-stream: bytes flow from card 1's UART when cardsim dies.
    int uart = OpenUart(first->Uart(1, 0));
    ASSERT_GE(uart, 0);
    const Bytes chunk = RandomBytes(4096, 3);
    size_t put = 0;
    for (int i = 0; i < 16; ++i) {
        const ssize_t w = write(uart, chunk.data(), chunk.size());
        put += w > 0 ? static_cast<size_t>(w) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(put, 0u);
    kill(first->Pid(), SIGKILL);
    close(uart);
    const size_t beforeRestart = StreamSize();
    EXPECT_LE(beforeRestart, put);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Round 0 restarts within the watchdog time, round 1 after the cards
        // went offline; either way the same MACs are the same cards.
        if (round == 1) {
            kill(first->Pid(), SIGKILL);
            ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 0; }, 3000));
        }
        first = std::make_unique<CardsimRunner>();
        ASSERT_TRUE(first->StartOnLinkB(CARDSIM_PATH, args, &why)) << why;
        ASSERT_TRUE(WaitUntil([&] { return m_lib.GetCardNum() == 2; }, 3000));
        EXPECT_EQ(m_lib.GetPortNum(), 3) << "no new port numbers for known MACs";
        EXPECT_EQ(m_lib.GetPort4Card(1, 0), 2);
        uart = OpenUart(first->Uart(1, 0));
        ASSERT_GE(uart, 0);
        const size_t before = StreamSize();
        ASSERT_EQ(write(uart, "again", 5), 5);
        ASSERT_TRUE(WaitUntil([&] { return StreamSize() == before + 5; }, 2000))
            << "the callback set before the restart still receives";
        const uint8_t b = 'r';
        EXPECT_EQ(m_lib.Send(2, &b, 1), 0);
        EXPECT_EQ(ReadFor(uart, 1, 1000), Bytes{'r'});
        close(uart);
    }
    std::lock_guard<std::mutex> hold(g_stream.m);
    EXPECT_EQ(g_stream.wrongUser, 0u);
}

// Root without CAP_NET_RAW: the library loads, captures nothing and so sees
// no card, although one is announcing itself on the link. The same process
// with the capability sees it, so the test shows the right is what matters.
TEST_F(WireFaults, WithoutTheRightToCaptureNoCardsAreReported) {
    if (!Inside()) {
        return;
    }
    RawPeer peer;
    std::string why;
    ASSERT_TRUE(peer.Open(&why)) << why;
    std::atomic<bool> stop{false};
    std::thread card([&] {
        StatusFields s;
        while (!stop.load()) {
            peer.Transmit(StatusFrame(peer.LocalMac(), s));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (const bool dropRight : {false, true}) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (dropRight) {
                __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct caps[2] = {};
                if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0 ||
                    syscall(SYS_capget, &head, caps) != 0) {
                    _exit(10);
                }
                const uint32_t bit = 1u << CAP_NET_RAW;
                caps[0].effective &= ~bit;
                caps[0].permitted &= ~bit;
                caps[0].inheritable &= ~bit;
                if (syscall(SYS_capset, &head, caps) != 0 || socket(AF_PACKET, SOCK_RAW, 0) >= 0) {
                    _exit(11);
                }
            }
            Linnet lib;
            if (!lib.Load(LINNET_PATH, &why)) {
                _exit(12);
            }
            const bool seen = WaitUntil([&] { return lib.GetCardNum() == 1; }, 1000);
            const uint8_t b = 0;
            const bool ok = dropRight ? !seen && lib.GetPortNum() == 0 && lib.Send(0, &b, 1) == 1
                                      : seen && lib.Send(0, &b, 1) == 0;
            lib.Unload();
            _exit(ok ? 0 : 13);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (dropRight ? "without" : "with") << " CAP_NET_RAW: status " << status;
    }
    stop.store(true);
    card.join();
}

} // namespace
} // namespace cardlinktest
