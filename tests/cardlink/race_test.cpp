// SPDX-License-Identifier: MIT
// One thread parses frames (registrations, status, port data, send status)
// while others look up, count, set callbacks and run the watchdog pass. Run
// under ThreadSanitizer; the callback checks that it never meets the user
// value of another SetCallback.
#include "registry_fixture.h"

#include "linnet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace cardlinktest {
namespace {

std::atomic<int> g_mismatches{0};
std::atomic<int> g_calls{0};

template <uint32_t Id> void Tagged(uint32_t userData, const uint8_t*, int32_t) {
    g_calls.fetch_add(1);
    if (userData != Id) {
        g_mismatches.fetch_add(1);
    }
}

// Checks every frame handed to the adapter: a frame built while another was
// being built in the same buffer would fail its checksums or mix payloads.
std::atomic<int> g_badFrames{0};
std::atomic<int> g_frames{0};
std::atomic<int> g_portSends{0};
int CheckFrame(linnet::AdapterRecord*, const uint8_t* frame, int length) {
    g_frames.fetch_add(1);
    const Bytes f(frame, frame + length);
    const uint16_t dataLength = Get16(f, 34);
    const size_t words = (dataLength + 1u) / 2u;
    bool ok = Sum(f, 0, 15) == Get16(f, 30) && 40 + 2 * words <= f.size() &&
              Sum(f, 40, words) == Get16(f, 38);
    if (ok && Get16(f, 32) == linnet::kPortSend) {
        g_portSends.fetch_add(1);
        const uint8_t first = f[44];
        ok = std::all_of(f.begin() + 44, f.begin() + 44 + Get16(f, 42),
                         [&](uint8_t b) { return b == first; });
    }
    if (!ok) {
        g_badFrames.fetch_add(1);
    }
    return 0;
}

TEST_F(RegistryTest, ParsingWhileLookingUpIsRaceFree) {
    linnet::SetTransmit(&CheckFrame);
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> offlinePasses{0};
    std::atomic<int> sendsDone{0};
    std::atomic<int> sendsOffline{0};
    // An optimised build parses kRounds before the other threads are even
    // scheduled on a busy machine, so the parser goes on until they have met
    // it (bounded: the checks below fail if they never do).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto othersMet = [&] {
        return (sendsDone.load() > 100 && offlinePasses.load() > 0) ||
               std::chrono::steady_clock::now() > deadline;
    };
    std::thread parser([&] {
        uint8_t rx[linnet::kReceiveBufferSize];
        linnet::Delivery d;
        d.buffer = rx;
        for (int i = 0; i < kRounds || !othersMet(); ++i) {
            const int adapter = i % 2;
            const Mac mac = {0x02,
                             0xCA,
                             0xDD,
                             0x15,
                             static_cast<uint8_t>(adapter),
                             static_cast<uint8_t>((i / 2) % 40)};
            StatusFields s;
            s.ports = 2;
            s.sendStatus[1] = static_cast<uint32_t>(i);
            s.tag[0] = static_cast<uint32_t>(i);
            Bytes status = StatusFrame(mac, s);
            linnet::ParseFrame(linnet::g_adapters[adapter], status.data(),
                               static_cast<uint32_t>(status.size()), &d);
            Bytes data = Header(mac, 0, 1);
            AddRecord(data, 4, PortDataRecord(static_cast<int16_t>(i % 2), {'d'}));
            if (linnet::ParseFrame(linnet::g_adapters[adapter], data.data(),
                                   static_cast<uint32_t>(data.size()), &d)) {
                linnet::Deliver(d);
            }
        }
        done.store(true);
    });
    // Every fourth pass finds the cards silent; the next status brings them
    // back, so the callers meet both states.
    std::thread watchdog([&] {
        for (int pass = 1; !done.load(); ++pass) {
            const bool silent = pass % 4 == 0;
            linnet::MarkSilentCards(linnet::TickCount() + (silent ? 2500 : 0));
            offlinePasses.fetch_add(silent ? 1 : 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Two callers send on the first card's adapter while the parser sends
    // its acknowledgements from the same transmit buffer.
    auto sender = [&](uint8_t fill) {
        uint8_t payload[200];
        std::fill(payload, payload + sizeof payload, fill);
        while (!done.load()) {
            const int32_t port = GetPortFromIndex(0);
            const int r = Send(port, payload, static_cast<int32_t>(fill));
            (r == 0 ? sendsDone : sendsOffline).fetch_add(1);
            SetPort(port, 9600, 0, 8, 1);
        }
    };
    std::thread sendA(sender, uint8_t{101});
    std::thread sendB(sender, uint8_t{150});
    int32_t sink = 0;
    bool flip = false;
    while (!done.load()) {
        const int32_t ports = GetPortNum();
        for (int32_t i = 0; i < ports && i < 8; ++i) {
            const int32_t port = GetPortFromIndex(i);
            flip = !flip;
            SetCallback(port, flip ? &Tagged<1> : &Tagged<2>, flip ? 1 : 2);
            sink += GetSendStatus(port);
            uint32_t info[3];
            uint32_t tag[2];
            sink += GetCardInfo(port, &info[0], &info[1], &info[2], tag);
        }
        sink += GetCardNum() + GetPortNum4Card(1) + GetPort4Card(0, 1);
    }
    parser.join();
    watchdog.join();
    sendA.join();
    sendB.join();
    EXPECT_EQ(g_mismatches.load(), 0);
    EXPECT_EQ(g_badFrames.load(), 0);
    // The race is only exercised when frames really go out between passes.
    EXPECT_GT(sendsDone.load(), 100);
    EXPECT_EQ(g_portSends.load(), sendsDone.load());
    EXPECT_GT(offlinePasses.load(), 0);
    EXPECT_GT(linnet::g_portTotal.load(), 0);
    (void)sink;
}

} // namespace
} // namespace cardlinktest
