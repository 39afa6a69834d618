// SPDX-License-Identifier: MIT
// Registration, port numbering, lookups and the watchdog pass.
#include "registry_fixture.h"

#include "linnet.h"

#include <atomic>
#include <thread>

namespace cardlinktest {
namespace {

using linnet::CardRecord;
using linnet::FindAdapterByPort;
using linnet::FindCardByPort;

TEST_F(RegistryTest, PortBlocksFollowRegistrationOrderAndSurviveOffline) {
    CardRecord* first = Announce(0, kCardA, 4);
    CardRecord* second = Announce(1, kCardB, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->firstPort, 0);
    EXPECT_EQ(second->firstPort, 4);
    EXPECT_EQ(linnet::g_portTotal.load(), 6);
    for (int32_t port = 0; port < 4; ++port) {
        EXPECT_EQ(FindCardByPort(port), first) << port;
        EXPECT_EQ(FindAdapterByPort(port), &linnet::g_adapters[0]) << port;
    }
    EXPECT_EQ(FindCardByPort(5), second);
    EXPECT_EQ(FindAdapterByPort(5), &linnet::g_adapters[1]);
    EXPECT_EQ(FindCardByPort(6), nullptr);
    EXPECT_EQ(FindCardByPort(-1), nullptr);

    first->online.store(0);
    EXPECT_EQ(FindCardByPort(0), nullptr);
    EXPECT_EQ(FindAdapterByPort(0), nullptr);
    EXPECT_EQ(FindCardByPort(4), second);

    // Back online it keeps its block; a new card takes the next one.
    Feed(0, StatusFrame(kCardA, StatusFields()));
    EXPECT_EQ(FindCardByPort(3), first);
    CardRecord* third = Announce(0, kCardC, 1);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->firstPort, 6);
    EXPECT_EQ(first->next.load(), third) << "appended at the tail";
}

TEST_F(RegistryTest, SameMacOnTwoAdaptersIsTwoCards) {
    CardRecord* onFirst = Announce(0, kCardA, 3);
    CardRecord* onSecond = Announce(1, kCardA, 3);
    ASSERT_NE(onFirst, nullptr);
    ASSERT_NE(onSecond, nullptr);
    EXPECT_NE(onFirst, onSecond);
    EXPECT_EQ(onFirst->firstPort, 0);
    EXPECT_EQ(onSecond->firstPort, 3);
    EXPECT_EQ(onSecond->adapter, &linnet::g_adapters[1]);
    // A second announcement on the same adapter is the known card.
    Announce(0, kCardA, 3);
    EXPECT_EQ(onFirst->next.load(), nullptr);
    EXPECT_EQ(linnet::g_portTotal.load(), 6);
}

TEST_F(RegistryTest, CardWithoutPortsTakesNoNumbers) {
    CardRecord* empty = Announce(0, kCardA, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->online.load(), 1u);
    EXPECT_EQ(FindCardByPort(0), nullptr);
    CardRecord* next = Announce(0, kCardB, 2);
    EXPECT_EQ(next->firstPort, 0);
    EXPECT_EQ(FindCardByPort(0), next);
    EXPECT_EQ(GetCardNum(), 2);
    EXPECT_EQ(GetPortNum4Card(0), 0);
    EXPECT_EQ(GetPort4Card(0, 0), -1);
    EXPECT_EQ(GetPortFromIndex(0), 0);
}

TEST_F(RegistryTest, SixPortsIsTheMostAnAnnouncementCarries) {
    CardRecord* card = Announce(0, kCardA, 6);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->ports[5].baud, 9605u);
    EXPECT_EQ(card->ports[6].baud, 0u);
    EXPECT_EQ(Announce(1, kCardB, 7), nullptr);
    EXPECT_EQ(Announce(1, kCardB, 16), nullptr);
    EXPECT_EQ(linnet::g_portTotal.load(), 6);
}

// The lookup by port is an index in chunks; numbers past the index are
// found by walking the cards.
TEST_F(RegistryTest, PortLookupAcrossIndexChunksAndPastTheIndex) {
    constexpr int32_t kChunk = linnet::kPortChunkSize;
    constexpr int32_t kIndexed = linnet::kPortChunkSize * linnet::kPortChunks;
    linnet::g_portTotal.store(kChunk - 2);
    CardRecord* a = Announce(0, kCardA, 4);
    linnet::g_portTotal.store(kIndexed - 1);
    CardRecord* b = Announce(1, kCardB, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const struct {
        int32_t port;
        CardRecord* card;
    } cases[] = {
        {kChunk - 3, nullptr}, {kChunk - 2, a},       {kChunk - 1, a},         {kChunk, a},
        {kChunk + 1, a},       {kChunk + 2, nullptr}, {kIndexed - 2, nullptr}, {kIndexed - 1, b},
        {kIndexed, b},         {kIndexed + 1, b},     {kIndexed + 2, nullptr}, {-1, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linnet::FindCardByPort(c.port), c.card) << c.port;
    }
    a->online.store(0);
    b->online.store(0);
    EXPECT_EQ(linnet::FindCardByPort(kChunk), nullptr) << "offline";
    EXPECT_EQ(linnet::FindCardByPort(kIndexed), nullptr) << "offline";
}

TEST_F(RegistryTest, WatchdogPassMarksSilentCardsAcrossTheTickWrap) {
    CardRecord* card = Announce(0, kCardA, 1);
    CardRecord* other = Announce(1, kCardB, 1);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(other, nullptr);
    struct Case {
        uint32_t lastSeen;
        uint32_t now;
        uint32_t online;
    };
    const Case cases[] = {
        {1000, 3000, 1},               // exactly 2000 ms: still online
        {1000, 3001, 0},               // more than 2000 ms
        {0xFFFFFF00u, 0x00000100u, 1}, // 512 ms across the wrap
        {0xFFFFF000u, 0x00000800u, 0}, // 6144 ms across the wrap
        {5000, 4990, 1},               // lastSeen set after the pass read the tick
        {0x00000005u, 0xFFFFFFF0u, 1}, // the same, across the wrap
        {0x80000000u, 0x00000000u, 1}, // half the counter ahead still counts as recent
    };
    for (const Case& c : cases) {
        card->lastSeen.store(c.lastSeen);
        card->online.store(1);
        other->lastSeen.store(c.now);
        other->online.store(1);
        linnet::MarkSilentCards(c.now);
        EXPECT_EQ(card->online.load(), c.online) << c.lastSeen << " " << c.now;
        EXPECT_EQ(other->online.load(), 1u) << "a card on the second adapter that speaks";
    }
    // One on the second adapter falls silent like one on the first.
    other->lastSeen.store(0);
    linnet::MarkSilentCards(2001);
    EXPECT_EQ(other->online.load(), 0u);
}

// The watchdog sleeps until the first online card is due, not on a tick.
TEST_F(RegistryTest, WatchdogPassAnswersWhenTheNextCardIsDue) {
    CardRecord* card = Announce(0, kCardA, 1);
    CardRecord* other = Announce(1, kCardB, 1);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(other, nullptr);
    card->lastSeen.store(1000);
    other->lastSeen.store(1500);
    EXPECT_EQ(linnet::MarkSilentCards(1200), 1801u) << "the first card, 2001 ms after it spoke";
    EXPECT_EQ(linnet::MarkSilentCards(3000), 1u) << "due the next millisecond";
    EXPECT_EQ(linnet::MarkSilentCards(3001), 500u) << "first card offline, the other is next";
    EXPECT_EQ(card->online.load(), 0u);
    EXPECT_EQ(linnet::MarkSilentCards(3501), linnet::kNoCardDue) << "nothing online";
    // A card that spoke after the pass read the tick is due a little later.
    card->lastSeen.store(0xFFFFFFF0u);
    card->online.store(1);
    EXPECT_EQ(linnet::MarkSilentCards(0xFFFFFFE0u), 2017u);
}

TEST_F(RegistryTest, RegistrationsOnTwoThreadsTakeDisjointBlocks) {
    constexpr int kCards = 200;
    auto announce = [](int adapter) {
        for (int i = 0; i < kCards; ++i) {
            Mac mac = {0x02, static_cast<uint8_t>(adapter), 0,
                       0,    static_cast<uint8_t>(i >> 8),  static_cast<uint8_t>(i)};
            StatusFields s;
            s.ports = 1 + i % 6;
            uint8_t rx[linnet::kReceiveBufferSize];
            linnet::Delivery d;
            d.buffer = rx;
            const Bytes f = StatusFrame(mac, s);
            linnet::ParseFrame(linnet::g_adapters[adapter], f.data(),
                               static_cast<uint32_t>(f.size()), &d);
        }
    };
    std::thread a(announce, 0);
    std::thread b(announce, 1);
    a.join();
    b.join();
    std::vector<int> owner(static_cast<size_t>(linnet::g_portTotal.load()), 0);
    int cards = 0;
    for (int i = 0; i < 2; ++i) {
        for (CardRecord* c = linnet::g_adapters[i].cards.load(); c != nullptr; c = c->next.load()) {
            ++cards;
            for (int k = 0; k < c->portCount; ++k) {
                ++owner.at(static_cast<size_t>(c->firstPort + k));
            }
        }
    }
    EXPECT_EQ(cards, 2 * kCards);
    EXPECT_TRUE(std::all_of(owner.begin(), owner.end(), [](int n) { return n == 1; }))
        << "every port number belongs to exactly one card";
}

// A caller that sees a new card in the list (GetCardNum, GetPortNum4Card)
// goes on to address its ports at once: the port index must already hold it.
// The reader waits at the list's tail, so it looks as each card is listed.
TEST_F(RegistryTest, ACardSeenInTheListIsFoundByItsPorts) {
    constexpr int kCards = 8000;
    std::thread registrar([] {
        const linnet::PortSettings settings{9600, 1, 8, 0, 10};
        const uint32_t tag[2] = {0, 0};
        for (int i = 0; i < kCards; ++i) {
            const uint8_t mac[6] = {
                0x02, 0x10, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            linnet::RegisterCard(&linnet::g_adapters[0], mac, 1, &settings, 0, 0, 0, tag, 0);
        }
    });
    int unreachable = 0;
    std::atomic<CardRecord*>* link = &linnet::g_adapters[0].cards;
    for (int seen = 0; seen < kCards;) {
        CardRecord* card = link->load(std::memory_order_acquire);
        if (card == nullptr) {
            continue;
        }
        unreachable += FindCardByPort(card->firstPort) == card ? 0 : 1;
        link = &card->next;
        ++seen;
    }
    registrar.join();
    EXPECT_EQ(unreachable, 0) << "cards listed before their ports were indexed";
}

} // namespace
} // namespace cardlinktest
