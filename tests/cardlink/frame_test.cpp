// SPDX-License-Identifier: MIT
// Frame building (golden bytes) and the receive parser.
#include "registry_fixture.h"

#include "golden/card_link_frames.h"
#include "linnet.h"

#include <functional>

namespace cardlinktest {
namespace {

using linnet::CardRecord;
using linnet::Delivery;

// Every frame the library sends, in the order a fresh card sees them, against
// the golden frames that cardsim's codec is pinned to as well.
TEST_F(RegistryTest, OutgoingFramesMatchTheGoldenBytes) {
    // Card A is the only card, so its port offsets 0..5 are also the global port numbers used
    // below.
    ASSERT_NE(Announce(0, kCardA, 6), nullptr);
    const uint8_t abc[] = {'a', 'b', 'c'};
    struct Case {
        const char* what;
        std::function<int()> call; // null: the acknowledgement of the announcement
        const char* golden;
    };
    // Each call appends one frame, and each case compares the latest frame byte for byte with its
    // golden frame.
    const Case cases[] = {
        {"StatusAck", nullptr, golden::kStatusAck},
        {"SetPort", [] { return SetPort(2, 115200, 0, 8, 1); }, golden::kPortConfig},
        {"Send", [&] { return Send(1, abc, 3); }, golden::kPortSend},
        {"SetMode", [] { return SetMode(4, 2); }, golden::kPortMode},
        {"SetInterval", [] { return SetInterval(5, 250); }, golden::kPortInterval},
    };
    for (const Case& c : cases) {
        // The StatusAck case makes no call; it checks the frame Announce already caused.
        if (c.call) {
            ASSERT_EQ(c.call(), 0) << c.what;
        }
        ASSERT_FALSE(Transmitted().empty()) << c.what;
        EXPECT_EQ(Transmitted().back(), golden::Bytes(c.golden)) << c.what;
    }
    // Five frames means the acknowledgement plus exactly one per call, with nothing extra sent.
    EXPECT_EQ(Transmitted().size(), 5u);
}

// The card's golden frames, parsed: the announcement registers what it says,
// port data is delivered, the send-status list lands on its ports.
TEST_F(RegistryTest, IncomingGoldenFramesAreApplied) {
    Bytes status = golden::Bytes(golden::kCardStatus);
    // A status frame delivers no data, so Feed returns false even though the frame is applied.
    ASSERT_TRUE(!Feed(0, status));
    CardRecord* card = linnet::FindCardByMac(&linnet::g_adapters[0], kCardA.data());
    ASSERT_NE(card, nullptr);
    // These values are what the golden status frame holds for card A.
    EXPECT_EQ(card->portCount, 4);
    EXPECT_EQ(card->info1, 1u);
    EXPECT_EQ(card->info3, 3u);
    EXPECT_EQ(card->tag[0], 7u);
    EXPECT_EQ(card->tag[1], 8u);
    EXPECT_EQ(card->ports[3].baud, 115200u);
    EXPECT_EQ(card->ports[3].interval, 10u);
    ASSERT_TRUE(!Feed(0, status)) << "again, now from a known card";
    // The repeated status, now from a registered card, writes the per-port send status; port 3
    // gets the golden value.
    EXPECT_EQ(card->ports[3].sendStatus.load(), 0x01020304u);

    Delivery d;
    ASSERT_TRUE(Feed(0, golden::Bytes(golden::kPortData), &d));
    EXPECT_EQ(d.portOffset, 1);
    EXPECT_EQ(Bytes(d.buffer, d.buffer + d.count), (Bytes{'A', 'B', 'C'}));

    // The send-status list also returns false and writes status 4 to port 1 and 6 to port 3.
    ASSERT_FALSE(Feed(0, golden::Bytes(golden::kSendStatusList)));
    EXPECT_EQ(card->ports[1].sendStatus.load(), 4u);
    EXPECT_EQ(card->ports[3].sendStatus.load(), 6u);
}

TEST_F(RegistryTest, SentFrameLengths) {
    ASSERT_NE(Announce(0, kCardA, 4), nullptr);
    Bytes payload(2008, 0x5A);
    struct Case {
        const char* what;
        std::function<int()> call;
        size_t length;
    };
    // The lengths imply a 40-byte head before raw data and 44 bytes before Send data. Odd totals
    // round up to even and short frames pad to 60. Send 17 is 44 + 17 = 61, giving 62. Raw 101 is
    // 40 + 101 = 141, giving 142. Raw 2008 is 40 + 2008 = 2048.
    const Case cases[] = {
        {"PortMode", [] { return SetMode(0, 2); }, 60},
        {"PortConfig", [] { return SetPort(0, 9600, 1, 8, 2); }, 60},
        {"PortInterval", [] { return SetInterval(0, 5); }, 60},
        {"Send 1", [&] { return Send(0, payload.data(), 1); }, 60},
        {"Send 16", [&] { return Send(0, payload.data(), 16); }, 60},
        {"Send 17", [&] { return Send(0, payload.data(), 17); }, 62},
        {"Send 1024", [&] { return Send(0, payload.data(), 1024); }, 1068},
        {"raw 3", [&] { return QOR_WR(0, 9, payload.data(), 3); }, 60},
        {"raw 101", [&] { return QOR_WR(0, 9, payload.data(), 101); }, 142},
        {"raw 2008", [&] { return QOR_WR(0, 9, payload.data(), 2008); }, 2048},
    };
    for (const Case& c : cases) {
        // Cleared per case so each case sees only its own single frame.
        Transmitted().clear();
        ASSERT_EQ(c.call(), 0) << c.what;
        ASSERT_EQ(Transmitted().size(), 1u) << c.what;
        EXPECT_EQ(Transmitted()[0].size(), c.length) << c.what;
    }
}

TEST_F(RegistryTest, OutgoingChecksumCountsTheOddTrailingByte) {
    CardRecord* card = Announce(0, kCardA, 4);
    ASSERT_NE(card, nullptr);
    // Dirty the buffer behind the data: the trailing byte must be zero, not
    // whatever an earlier, longer frame left there.
    Bytes junk(200, 0xEE);
    // The 200 bytes of 0xEE fill the buffer well past where the 3-byte frame's data will end.
    ASSERT_EQ(QOR_WR(0, 7, junk.data(), 200), 0);
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    Transmitted().clear();
    // The code 0x12345 does not fit 16 bits; only 0x2345 goes into the frame at offset 32.
    ASSERT_EQ(QOR_WR(0, 0x12345, odd, 3), 0);
    const Bytes& f = Transmitted().at(0);
    EXPECT_EQ(Get16(f, 32), 0x2345) << "low 16 bits of the code";
    EXPECT_EQ(Get16(f, 34), 3);
    // Data starts at 40, so 43 is the byte after the three data bytes and must be zero.
    EXPECT_EQ(f[43], 0x00);
    // The checksum sums little-endian 16-bit words with the odd byte padded by zero: 0x0201 +
    // 0x0003 = 0x0204.
    EXPECT_EQ(Get16(f, 38), static_cast<uint16_t>(0x0201 + 0x0003));
    EXPECT_TRUE(std::all_of(f.begin() + 43, f.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(RegistryTest, SequenceCountsEveryFrameOfTheCard) {
    ASSERT_NE(Announce(0, kCardA, 2), nullptr);
    ASSERT_EQ(SetMode(0, 1), 0);
    ASSERT_EQ(SetInterval(1, 3), 0);
    // Frame 0 is Announce's StatusAck, so the sequence at 16 runs 0, 1, 2 across every frame sent
    // to the card.
    ASSERT_EQ(Transmitted().size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Get16(Transmitted()[i], 16), i);
        // The header checksum at 30 is the 16-bit sum of the 15 words in bytes 0..29.
        EXPECT_EQ(Sum(Transmitted()[i], 0, 15), Get16(Transmitted()[i], 30));
    }
}

TEST_F(RegistryTest, HeaderChecksWhatIsDropped) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
    };
    const Case cases[] = {
        {"EtherType in the wrong byte order",
         [](Bytes& f) {
             // FixHeaderChecksum restores the header checksum, so the swapped EtherType is the
             // only fault.
             f[12] = 0x5A;
             f[13] = 0xA5;
             FixHeaderChecksum(f);
         }},
        {"wrong magic",
         [](Bytes& f) {
             f[14] = 0x12;
             f[15] = 0x34;
             FixHeaderChecksum(f);
         }},
        {"wrong header checksum", [](Bytes& f) { f[30] ^= 1; }},
        {"data checksum of the first record", [](Bytes& f) { f[38] ^= 1; }},
        {"first record not CardStatus", [](Bytes& f) { Put16(f, 32, 4); }},
        {"N of 7",
         [](Bytes& f) {
             // A port count of 7 at offset 40 is refused; the data checksum over the 84 words (168
             // bytes) is recomputed so the count is the only fault.
             Put32(f, 40, 7);
             Put16(f, 38, Sum(f, 40, 84));
         }},
        {"N of -1",
         [](Bytes& f) {
             Put32(f, 40, 0xFFFFFFFF);
             Put16(f, 38, Sum(f, 40, 84));
         }},
        {"CardStatus shorter than 168 bytes",
         [](Bytes& f) {
             // The length 166 is two bytes short, and the checksum is recomputed over 83 words to
             // match.
             Put16(f, 34, 166);
             Put16(f, 38, Sum(f, 40, 83));
         }},
        {"truncated capture", [](Bytes& f) { f.resize(100); }},
        {"header only", [](Bytes& f) { f.resize(32); }},
        {"shorter than a header", [](Bytes& f) { f.resize(20); }},
    };
    for (const Case& c : cases) {
        Bytes f = StatusFrame(kCardA, StatusFields());
        c.spoil(f);
        EXPECT_FALSE(Feed(0, f)) << c.what;
        // A dropped frame registers no card and sends no StatusAck.
        EXPECT_EQ(linnet::g_adapters[0].cards.load(), nullptr) << c.what;
        EXPECT_TRUE(Transmitted().empty()) << c.what;
    }
}

TEST_F(RegistryTest, UnknownCardRegistersWhateverKindAndRecordCount) {
    struct Case {
        uint16_t kind;
        uint16_t records;
    };
    // An unknown card is registered whatever the header's kind and record count say, even a count
    // of 0.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{0, 0}, Case{9, 5}}) {
        Bytes f = Header(kCardA, c.kind, c.records);
        StatusFields s;
        s.ports = 3;
        s.info[0] = 0xCAFE;
        s.stopBits = 2;
        s.parity = 1;
        AddRecord(f, 0, StatusData(s));
        Feed(1, f);
        CardRecord* card = linnet::FindCardByMac(&linnet::g_adapters[1], kCardA.data());
        ASSERT_NE(card, nullptr) << c.kind << "/" << c.records;
        EXPECT_EQ(card->portCount, 3);
        EXPECT_EQ(card->info1, 0xCAFEu);
        // The fixture's default baud is 9600 plus the port offset, and its interval is 10 plus the
        // offset.
        EXPECT_EQ(card->ports[2].baud, 9602u);
        EXPECT_EQ(card->ports[2].interval, 12u);
        EXPECT_EQ(card->ports[1].stopBits, 2);
        EXPECT_EQ(card->ports[1].parity, 1);
        EXPECT_EQ(card->ports[3].baud, 0u) << "beyond N nothing is copied";
        EXPECT_EQ(card->tag[1], 0xBBBB0002u);
        EXPECT_EQ(card->online.load(), 1u);
        ASSERT_EQ(Transmitted().size(), 1u);
        EXPECT_EQ(Get16(Transmitted()[0], 32), 5) << "StatusAck";
        // Frees and rebuilds the registry so card A is unknown again for the next case.
        linnet::FreeRegistry();
        SetUp();
    }
}

TEST_F(RegistryTest, KnownCardStatusUpdatesOnlySendStatusAndLastSeen) {
    StatusFields first;
    CardRecord* card = Announce(0, kCardA, 4, first);
    ASSERT_NE(card, nullptr);
    Transmitted().clear();

    StatusFields later;
    later.ports = 6;
    later.info[0] = 0x99;
    later.baud = 115200;
    later.tag[0] = 0x77;
    later.sendStatus[0] = 3;
    later.sendStatus[3] = 8;
    later.sendStatus[4] = 9; // beyond the card's ports
    // lastSeen is moved back 1000 so that a refresh shows up whatever its unit.
    card->lastSeen.store(card->lastSeen.load() - 1000);
    const uint32_t before = card->lastSeen.load();
    Feed(0, StatusFrame(kCardA, later));
    EXPECT_TRUE(Transmitted().empty()) << "no StatusAck for an online card";
    EXPECT_NE(card->lastSeen.load(), before);
    EXPECT_EQ(card->ports[0].sendStatus.load(), 3u);
    EXPECT_EQ(card->ports[3].sendStatus.load(), 8u);
    // Entry 4 lies beyond the card's 4 ports, so it is ignored.
    EXPECT_EQ(card->ports[4].sendStatus.load(), 0u);
    EXPECT_EQ(card->portCount, 4);
    EXPECT_EQ(card->info1, 0x11u);
    EXPECT_EQ(card->ports[0].baud, 9600u);
    EXPECT_EQ(card->tag[0], 0xAAAA0001u);

    // With recordCount 0 a known card's status is not even looked at.
    Bytes none = Header(kCardA, 0, 0);
    AddRecord(none, 0, StatusData(later));
    card->lastSeen.store(before);
    Feed(0, none);
    EXPECT_EQ(card->lastSeen.load(), before);

    // A bad header checksum changes nothing, not even lastSeen.
    Bytes bad = StatusFrame(kCardA, later);
    // Changes a field and fixes the data checksum, so that only the header checksum below is bad.
    Put32(bad, 40 + 136, 42);
    Put16(bad, 38, Sum(bad, 40, 84));
    bad[30] ^= 0x80;
    Feed(0, bad);
    EXPECT_EQ(card->lastSeen.load(), before);
    EXPECT_EQ(card->ports[0].sendStatus.load(), 3u);
}

TEST_F(RegistryTest, OfflineCardComesBackWithOneAckAndFreshTags) {
    CardRecord* card = Announce(0, kCardA, 2);
    ASSERT_NE(card, nullptr);
    card->online.store(0);
    Transmitted().clear();
    StatusFields later;
    later.ports = 5;
    later.info[1] = 0x1234;
    later.baud = 4800;
    later.tag[0] = 0x51;
    later.tag[1] = 0x52;
    Feed(0, StatusFrame(kCardA, later));
    // The first status brings the card back online, so the second one gets no acknowledgement.
    Feed(0, StatusFrame(kCardA, later));
    ASSERT_EQ(Transmitted().size(), 1u) << "exactly one StatusAck";
    EXPECT_EQ(Get16(Transmitted()[0], 32), 5);
    EXPECT_EQ(Transmitted()[0].size(), 60u);
    EXPECT_EQ(card->online.load(), 1u);
    // Tags are refreshed, but the port count, info words and baud keep their registered values.
    EXPECT_EQ(card->tag[0], 0x51u);
    EXPECT_EQ(card->tag[1], 0x52u);
    EXPECT_EQ(card->portCount, 2);
    EXPECT_EQ(card->info2, 0x22u);
    EXPECT_EQ(card->ports[1].baud, 9601u);
}

TEST_F(RegistryTest, DataFrameDeliversItsFirstPortDataOnly) {
    CardRecord* card = Announce(0, kCardA, 4);
    ASSERT_NE(card, nullptr);
    const uint32_t before = card->lastSeen.load() - 500;
    card->lastSeen.store(before);

    // Three records: two PortData records followed by a status.
    Bytes f = Header(kCardA, 0, 3);
    AddRecord(f, 4, PortDataRecord(2, {'h', 'i', '!'}));
    AddRecord(f, 4, PortDataRecord(1, {'n', 'o'}));
    StatusFields s;
    s.sendStatus[0] = 6;
    AddRecord(f, 0, StatusData(s));
    Delivery d;
    ASSERT_TRUE(Feed(0, f, &d));
    EXPECT_EQ(d.card, card);
    // Only the first PortData record is delivered; its offset 2 and bytes "hi!" come back.
    EXPECT_EQ(d.portOffset, 2);
    ASSERT_EQ(d.count, 3);
    EXPECT_EQ(Bytes(d.buffer, d.buffer + 3), (Bytes{'h', 'i', '!'}));
    EXPECT_EQ(card->lastSeen.load(), before) << "records behind PortData are not looked at";
    EXPECT_EQ(card->ports[0].sendStatus.load(), 0u);

    // A status in front of the data is applied, and the data still delivered.
    Bytes g = Header(kCardA, 0, 2);
    AddRecord(g, 0, StatusData(s));
    AddRecord(g, 4, PortDataRecord(0, {'x'}));
    ASSERT_TRUE(Feed(0, g, &d));
    EXPECT_EQ(d.portOffset, 0);
    EXPECT_EQ(card->ports[0].sendStatus.load(), 6u);
    EXPECT_NE(card->lastSeen.load(), before);
}

TEST_F(RegistryTest, OddDataLengthIsVerifiedOverWholeWordsOnly) {
    CardRecord* card = Announce(0, kCardA, 2);
    ASSERT_NE(card, nullptr);
    StatusFields s;
    s.sendStatus[1] = 0x31;
    for (bool countTrailing : {false, true}) {
        Bytes f = Header(kCardA, 0, 2);
        // Code 9 is a record kind the parser does not act on; its 7 data bytes end on an odd byte.
        AddRecord(f, 9, {1, 2, 3, 4, 5, 6, 0x70});
        if (countTrailing) {
            // Adds 0x70 to the checksum so it covers the odd byte too. The parser sums only the
            // three words 0x0201 + 0x0403 + 0x0605, so this checksum fails and the status behind
            // it is never applied.
            Put16(f, 38, static_cast<uint16_t>(Get16(f, 38) + 0x70));
        }
        AddRecord(f, 0, StatusData(s));
        card->ports[1].sendStatus.store(0);
        Feed(0, f);
        // The record verified over three words lets the status behind it through.
        EXPECT_EQ(card->ports[1].sendStatus.load(), countTrailing ? 0u : 0x31u) << countTrailing;
    }
}

TEST_F(RegistryTest, BadRecordChecksumStopsTheFrameButKeepsEarlierRecords) {
    CardRecord* card = Announce(0, kCardA, 2);
    ASSERT_NE(card, nullptr);
    StatusFields s;
    s.sendStatus[0] = 0x44;
    Bytes f = Header(kCardA, 0, 2);
    AddRecord(f, 0, StatusData(s));
    AddRecord(f, 4, PortDataRecord(1, {'z'}));
    // A failed record stops the frame, but the status before it has already been applied.
    f[f.size() - 3] ^= 0xFF; // spoil the PortData checksum
    EXPECT_FALSE(Feed(0, f));
    EXPECT_EQ(card->ports[0].sendStatus.load(), 0x44u);
}

TEST_F(RegistryTest, SendStatusFrame) {
    CardRecord* card = Announce(0, kCardA, 4);
    ASSERT_NE(card, nullptr);
    // Builds a kind 2 frame whose record holds (port, status) pairs as 32-bit fields, under the
    // given record code and count.
    auto frame = [](uint16_t code, std::vector<std::pair<uint32_t, uint32_t>> entries,
                    uint16_t count) {
        Bytes f = Header(kCardA, 2, count);
        Bytes d;
        for (auto [port, status] : entries) {
            Put32(d, d.size(), port);
            Put32(d, d.size(), status);
        }
        AddRecord(f, code, d);
        Put16(f, 38, 0xDEAD); // never verified
        return f;
    };
    Feed(0, frame(7, {{1, 11}, {3, 33}}, 2));
    EXPECT_EQ(card->ports[1].sendStatus.load(), 11u);
    EXPECT_EQ(card->ports[3].sendStatus.load(), 33u);

    Feed(0, frame(6, {{1, 99}}, 1));
    EXPECT_EQ(card->ports[1].sendStatus.load(), 11u) << "code other than 7";

    Feed(0, frame(7, {{1, 99}}, 0));
    EXPECT_EQ(card->ports[1].sendStatus.load(), 11u) << "recordCount 0";

    // Entries naming no port of the card are skipped; entries beyond the
    // captured bytes are not read.
    Feed(0, frame(7, {{4, 1}, {0xFFFFFFFF, 1}, {2, 22}}, 60000));
    EXPECT_EQ(card->ports[2].sendStatus.load(), 22u);
    EXPECT_EQ(card->ports[4].sendStatus.load(), 0u);
}

TEST_F(RegistryTest, MalformedPortDataIsDroppedNeverFollowed) {
    CardRecord* card = Announce(0, kCardA, 2);
    ASSERT_NE(card, nullptr);
    auto single = [](Bytes data) {
        Bytes f = Header(kCardA, 0, 1);
        AddRecord(f, 4, data);
        return f;
    };
    Bytes big(1601, 'b');
    struct Case {
        const char* what;
        Bytes frame;
    };
    Bytes negative = PortDataRecord(0, {'a'});
    // The field n at record offset 2 becomes 0xFFFF.
    Put16(negative, 2, 0xFFFF);
    Bytes overlong = PortDataRecord(0, {'a', 'b'});
    Put16(overlong, 2, 3);
    Bytes reachesOut = single(PortDataRecord(0, {'a', 'b'}));
    // dataLength at offset 34 claims 200 bytes the capture does not hold.
    Put16(reachesOut, 34, 200); // dataLength beyond the captured bytes
    Bytes manyRecords = single(PortDataRecord(5, {'a'}));
    // recordCount at offset 20 becomes 0xFFFF; the header checksum is fixed so the count is the
    // only fault.
    Put16(manyRecords, 20, 0xFFFF);
    FixHeaderChecksum(manyRecords);
    const Case cases[] = {
        {"n negative", single(negative)},
        {"n beyond the record", single(overlong)},
        {"n beyond the receive buffer", single(PortDataRecord(0, big))},
        {"port offset negative", single(PortDataRecord(-1, {'a'}))},
        {"port offset beyond the card", single(PortDataRecord(2, {'a'}))},
        {"port offset beyond the port table", single(PortDataRecord(16, {'a'}))},
        {"dataLength beyond the capture", reachesOut},
        {"PortData shorter than its head", single({0x00, 0x00})},
        {"recordCount beyond the capture", manyRecords},
    };
    for (const Case& c : cases) {
        Delivery d;
        EXPECT_FALSE(Feed(0, c.frame, &d)) << c.what;
    }
    // 1600 bytes still fit the receive buffer, in a frame as long as the capture allows.
    Bytes full(1600, 'f');
    Delivery d;
    ASSERT_TRUE(Feed(0, single(PortDataRecord(1, full)), &d));
    EXPECT_EQ(d.count, 1600);
}

TEST_F(RegistryTest, KnownCardCommandAndUnknownKindsAreDropped) {
    CardRecord* card = Announce(0, kCardA, 2);
    ASSERT_NE(card, nullptr);
    card->lastSeen.store(card->lastSeen.load() - 700);
    const uint32_t before = card->lastSeen.load();
    // Kinds 1, 3 and 0xFFFF from a known card are dropped without even refreshing lastSeen.
    for (int kind : {1, 3, 0xFFFF}) {
        Feed(0, StatusFrame(kCardA, StatusFields(), static_cast<uint16_t>(kind)));
        EXPECT_EQ(card->lastSeen.load(), before) << kind;
    }
}

} // namespace
} // namespace cardlinktest
