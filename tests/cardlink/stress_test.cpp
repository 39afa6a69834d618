// SPDX-License-Identifier: MIT
// Four application threads against the receive threads and the watchdog, on
// the library's real registry, parser and calls (frames go through the
// transmit seam instead of an adapter). Meant for ThreadSanitizer: besides
// data races it checks that a callback always meets the user value of its
// own SetCallback, that no received byte reaches another port's callback,
// that no sent byte goes to another port's card, and that a card's two tag
// words are always read as one announcement wrote them.
//
// RELIABILITY_STRESS_ROUNDS (default 10000) sets how many rounds of frames each
// receive thread parses.
#include "registry_fixture.h"

#include "linnet.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace cardlinktest {
namespace {

// Card A: 4 ports on adapter 0 (ports 0-3); card B: 2 ports on adapter 1 (4-5).
const Mac kMacs[2] = {kCardA, kCardB};
constexpr int kPorts[2] = {4, 2};
constexpr int kFirstPort[2] = {0, 4};

struct Counters {
    std::atomic<int> delivered[6] = {};
    std::atomic<int> wrongUser{0};
    std::atomic<int> wrongPort{0};
    std::atomic<int> torn{0};
    std::atomic<int> badFrames{0};
    std::atomic<int> misrouted{0};
    std::atomic<int> portSends{0};
    std::atomic<int> tornTags{0};
    std::atomic<int> badAnswers{0};
};
Counters g;

// User value = port << 8 | K: the callback knows which K it is and which port
// it was set on, and the bytes of a PortData for port p are all p.
template <uint32_t K> void Tagged(uint32_t userData, const uint8_t* data, int32_t count) {
    if ((userData & 0xFF) != K) {
        g.wrongUser.fetch_add(1);
    }
    const uint32_t port = userData >> 8;
    if (port > 5 || count <= 0) {
        g.torn.fetch_add(1);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (data[i] != port) {
            g.wrongPort.fetch_add(1);
            return;
        }
    }
    g.delivered[port].fetch_add(1);
}
constexpr PortCallback kCallbacks[4] = {&Tagged<0>, &Tagged<1>, &Tagged<2>, &Tagged<3>};

// Every frame the library sends: checksums hold, and a PortSend's bytes
// (filled with the global port number) go to the card that owns that port.
int CheckTransmit(linnet::AdapterRecord*, const uint8_t* frame, int length) {
    const Bytes f(frame, frame + length);
    const uint16_t dataLength = Get16(f, 34);
    const size_t words = (dataLength + 1u) / 2u;
    if (Sum(f, 0, 15) != Get16(f, 30) || 40 + 2 * words > f.size() ||
        Sum(f, 40, words) != Get16(f, 38)) {
        g.badFrames.fetch_add(1);
        return 0;
    }
    if (Get16(f, 32) == linnet::kPortSend) {
        g.portSends.fetch_add(1);
        const int card = std::equal(f.begin(), f.begin() + 6, kMacs[0].begin()) ? 0 : 1;
        const int port = kFirstPort[card] + static_cast<int16_t>(Get16(f, 40));
        const uint16_t count = Get16(f, 42);
        for (uint16_t i = 0; i < count; ++i) {
            if (f[44 + i] != port) {
                g.misrouted.fetch_add(1);
                break;
            }
        }
    }
    return 0;
}

class Stress : public RegistryTest {};

TEST_F(Stress, FourCallersAgainstReceiveThreadsAndWatchdog) {
    linnet::SetTransmit(&CheckTransmit);
    const char* env = std::getenv("RELIABILITY_STRESS_ROUNDS");
    const int rounds = env != nullptr ? std::atoi(env) : 10000;
    for (int c = 0; c < 2; ++c) {
        StatusFields first;
        first.tag[0] = 0x5A5A;
        first.tag[1] = ~0x5A5Au;
        ASSERT_NE(Announce(c, kMacs[c], kPorts[c], first), nullptr);
    }
    ASSERT_EQ(GetPortNum(), 6);
    for (int port = 0; port < 6; ++port) {
        ASSERT_EQ(SetCallback(port, kCallbacks[0], static_cast<uint32_t>(port << 8)), 0);
    }

    std::atomic<int> receiversLeft{2};
    auto receiver = [&](int card) {
        uint8_t rx[linnet::kReceiveBufferSize];
        linnet::Delivery d;
        d.buffer = rx;
        linnet::AdapterRecord& adapter = linnet::g_adapters[card];
        for (int i = 0; i < rounds; ++i) {
            if (i % 8 == 0) {
                // Tags as one pair: the second word is the complement of the first.
                StatusFields s;
                s.ports = kPorts[card];
                s.tag[0] = static_cast<uint32_t>(i);
                s.tag[1] = ~static_cast<uint32_t>(i);
                s.sendStatus[0] = static_cast<uint32_t>(i);
                const Bytes status = StatusFrame(kMacs[card], s);
                linnet::ParseFrame(adapter, status.data(), static_cast<uint32_t>(status.size()),
                                   &d);
            }
            const int offset = i % kPorts[card];
            const uint8_t port = static_cast<uint8_t>(kFirstPort[card] + offset);
            Bytes data = Header(kMacs[card], 0, 1);
            AddRecord(data, linnet::kPortData,
                      PortDataRecord(static_cast<int16_t>(offset), Bytes(1 + i % 300, port)));
            if (linnet::ParseFrame(adapter, data.data(), static_cast<uint32_t>(data.size()), &d)) {
                linnet::Deliver(d);
            }
            Bytes list = Header(kMacs[card], linnet::kSendStatusFrame, 1);
            Bytes entries(4, 0);
            Put16(entries, 0, static_cast<uint16_t>(offset));
            Put16(entries, 2, 4);
            AddRecord(list, linnet::kSendStatusList, entries);
            linnet::ParseFrame(adapter, list.data(), static_cast<uint32_t>(list.size()), &d);
        }
        receiversLeft.fetch_sub(1);
    };
    auto running = [&] { return receiversLeft.load() > 0; };

    std::thread rx0(receiver, 0);
    std::thread rx1(receiver, 1);
    // The watchdog takes both cards offline now and then; their next status
    // brings them back.
    std::thread watchdog([&] {
        int pass = 0;
        while (running()) {
            linnet::MarkSilentCards(linnet::TickCount() + (++pass % 4 == 0 ? 2500 : 0));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread sender([&] {
        uint8_t payload[64];
        for (int i = 0; running(); ++i) {
            const int port = i % 6;
            std::fill(payload, payload + sizeof payload, static_cast<uint8_t>(port));
            const int r = Send(port, payload, 1 + i % 64);
            // 1 while the port's card is offline, 0 otherwise.
            if (r != 0 && r != 1) {
                g.badAnswers.fetch_add(1);
            }
        }
    });
    std::thread configurer([&] {
        for (int i = 0; running(); ++i) {
            const int r = SetPort(i % 6, 9600 * (1 + i % 12), i % 3, 8, 1 + i % 2);
            if (r != 0 && r != 1) {
                g.badAnswers.fetch_add(1);
            }
        }
    });
    std::thread binder([&] {
        for (uint32_t i = 0; running(); ++i) {
            const int port = static_cast<int>(i % 6);
            const uint32_t k = (i / 6) % 4;
            // 1 while the port's card is offline: the earlier pair stays.
            const int r = SetCallback(port, kCallbacks[k], static_cast<uint32_t>(port << 8) | k);
            if (r != 0 && r != 1) {
                g.badAnswers.fetch_add(1);
            }
        }
    });
    std::thread asker([&] {
        while (running()) {
            const int cards = GetCardNum();
            const int ports = GetPortNum();
            if (cards < 0 || cards > 2 || ports < 0 || ports > 6) {
                g.badAnswers.fetch_add(1);
            }
            for (int i = 0; i < 6; ++i) {
                const int port = GetPortFromIndex(i);
                if (port < -1 || port > 5) {
                    g.badAnswers.fetch_add(1);
                }
                uint32_t tag[2] = {};
                if (GetCardInfo(i, nullptr, nullptr, nullptr, tag) == 0 && tag[1] != ~tag[0]) {
                    g.tornTags.fetch_add(1);
                }
                const int status = GetSendStatus(i);
                if (status < 0) {
                    g.badAnswers.fetch_add(1);
                }
            }
            for (int c = 0; c < 2; ++c) {
                const int n = GetPortNum4Card(c);
                const int first = GetPort4Card(c, 0);
                if ((n != 0 && n != kPorts[0] && n != kPorts[1]) || first < -1 || first > 4) {
                    g.badAnswers.fetch_add(1);
                }
            }
        }
    });
    for (std::thread* t : {&rx0, &rx1, &watchdog, &sender, &configurer, &binder, &asker}) {
        t->join();
    }

    EXPECT_EQ(g.wrongUser.load(), 0) << "a callback met another SetCallback's user value";
    EXPECT_EQ(g.wrongPort.load(), 0) << "received bytes reached another port's callback";
    EXPECT_EQ(g.torn.load(), 0);
    EXPECT_EQ(g.badFrames.load(), 0) << "a frame went out with bad checksums";
    EXPECT_EQ(g.misrouted.load(), 0) << "sent bytes went to another port's card";
    EXPECT_EQ(g.tornTags.load(), 0) << "tag words of two announcements mixed";
    EXPECT_EQ(g.badAnswers.load(), 0);
    EXPECT_GT(g.portSends.load(), 0);
    for (int port = 0; port < 6; ++port) {
        EXPECT_GT(g.delivered[port].load(), 0) << "port " << port;
    }
    EXPECT_EQ(linnet::g_portTotal.load(), 6) << "coming back never takes new port numbers";
}

} // namespace
} // namespace cardlinktest
