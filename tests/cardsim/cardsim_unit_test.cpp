// SPDX-License-Identifier: MIT
// cardsim's codecs, buffers, parameter table and line settings, without a network.
#include "argv.h"
#include "command_line.h"
#include "golden/card_link_frames.h"
#include "linkframe.h"
#include "options.h"
#include "param_record.h"
#include "params.h"
#include "qorproto.h"
#include "txline.h"
#include "uart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace cardsim;

namespace {

// kCard matches the default MAC base checked in the Options test; kHost is only a host address for
// built frames.
const Mac kCard{0x02, 0xca, 0xdd, 0x15, 0x00, 0x00};
const Mac kHost{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A host's PortConfig for port 2: 115200 baud, 8 data bits, parity 0, 1 stop
// bit, written out byte by byte (sequence 7), padded to 60 bytes.
std::vector<uint8_t> GoldenPortConfig() {
    // The layout is the one HostFrame builds: destination and source MAC, header up to its
    // checksum at bytes 30 and 31, an 8-byte record head at 32 to 39, then 12 data bytes; the
    // broken-frame test changes single bytes of it.
    const uint8_t head[] = {
        0x02, 0xca, 0xdd, 0x15, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, // MACs
        0xA5, 0x5A, 0x34, 0x12, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00,             // type..count
        0,    0,    0,    0,    0,    0,    0,    0,    0x25, 0xE6, // reserved, checksum
        0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0xC2,             // record head
        0x02, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, // data
    };
    // Sized once: GCC 12 at -O3 reports a false overflow in a growing vector.
    std::vector<uint8_t> f(60, 0);
    // The 52 bytes of head fill the front; the rest stays zero as padding up to 60.
    std::copy(std::begin(head), std::end(head), f.begin());
    return f;
}

// Builds a host frame with one record; the data checksum counts the pad byte
// of an odd length, as a host does.
std::vector<uint8_t> HostFrame(uint16_t kind, uint16_t code, std::vector<uint8_t> data,
                               uint8_t pad = 0) {
    // A 32-byte header: destination MAC at 0, source at 6, the EtherType bytes at 12 and 13, then
    // 16-bit fields at 14, 18, 20 and the header checksum at 30; all other bytes stay zero, so the
    // sequence at 16 is 0.
    std::vector<uint8_t> f(32, 0);
    std::copy(kCard.begin(), kCard.end(), f.begin());
    std::copy(kHost.begin(), kHost.end(), f.begin() + 6);
    f[12] = 0xA5;
    f[13] = 0x5A;
    // Bytes 14 and 15 carry the value the parser checks for its own frames; a change there gives
    // NotOurs in RejectsBrokenFrames.
    Store16(&f[14], 0x1234);
    // Kind at 18 and a record count of 1 at 20.
    Store16(&f[18], kind);
    Store16(&f[20], 1);
    // The checksum covers the first 15 16-bit words, bytes 0 to 29, so it must be stored after
    // every other header field.
    Store16(&f[30], link::WordSum(f.data(), 15));
    // An odd length gets one pad byte, which goes both into the record checksum and into the
    // frame.
    std::vector<uint8_t> padded = data;
    if (padded.size() % 2 != 0) {
        padded.push_back(pad);
    }
    uint8_t head[8] = {};
    Store16(head, code);
    // The record head stores the unpadded length at 2 and the checksum of the padded words at 6;
    // bytes 4 and 5 stay zero.
    Store16(head + 2, static_cast<uint32_t>(data.size()));
    Store16(head + 6, link::WordSum(padded.data(), padded.size() / 2));
    f.insert(f.end(), head, head + 8);
    f.insert(f.end(), padded.begin(), padded.end());
    // Frames shorter than 60 bytes, the Ethernet minimum without its checksum, are padded with
    // zeros.
    if (f.size() < 60) {
        f.resize(60, 0);
    }
    return f;
}

} // namespace

TEST(LinkFrame, ParsesGoldenPortConfig) {
    const std::vector<uint8_t> f = GoldenPortConfig();
    link::Frame parsed;
    // ParseFrame fills parsed and returns Ok only when every header and record check passes.
    ASSERT_EQ(link::ParseFrame(f.data(), f.size(), &parsed), link::ParseResult::Ok);
    EXPECT_EQ(parsed.src, kHost);
    EXPECT_EQ(parsed.sequence, 7);
    EXPECT_EQ(parsed.kind, link::kCommandFrame);
    ASSERT_EQ(parsed.records.size(), 1u);
    link::PortConfigCmd c{};
    ASSERT_TRUE(link::DecodePortConfig(parsed.records[0], &c));
    EXPECT_EQ(c.port, 2);
    EXPECT_EQ(c.stopBits, 1);
    EXPECT_EQ(c.dataBits, 8);
    EXPECT_EQ(c.parity, 0);
    EXPECT_EQ(c.baud, 115200u);
}

TEST(LinkFrame, CardStatusMatchesGoldenLayout) {
    link::CardStatus s;
    s.portCount = 4;
    s.info[0] = 1;
    s.info[1] = 2;
    s.info[2] = 3;
    s.tag[0] = 7;
    s.tag[1] = 8;
    s.sendStatus[3] = 0x01020304;
    const Mac bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Sent to the broadcast address with sequence 3.
    const std::vector<uint8_t> f = link::BuildCardStatus(bcast, kCard, 3, s);
    // 208 bytes are 40 of frame header and record head plus 168 of card status data.
    ASSERT_EQ(f.size(), 208u);
    EXPECT_EQ(f, golden::Bytes(golden::kCardStatus));
    const std::vector<uint8_t> head = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0xca, 0xdd, 0x15, 0x00, 0x00, 0xA5, 0x5A, 0x34,
        0x12, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xB9, 0x4C, 0x00, 0x00,
        0xA8, 0x00, 0x00, 0x00,
        // data checksum: 0x8c91 plus the send status words 0x0304 + 0x0102
        0x97, 0x90};
    // Only the 40 head bytes are spelled out; the data is checked field by field below.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 40), head);
    const uint8_t* d = &f[40];
    // Per-port arrays keep six slots even with portCount 4: stop bits in 2-byte slots from 28,
    // data bits from 40, baud in 4-byte slots from 64, send status from 136, so port 3 sits at 136
    // + 3 × 4 = 148; unused ports still hold defaults such as 8 data bits.
    EXPECT_EQ(Load32(d), 4u);
    EXPECT_EQ(Load32(d + 4), 1u);
    EXPECT_EQ(Load32(d + 12), 3u);
    EXPECT_EQ(Load16(d + 28), 1u);      // stop bits port 0
    EXPECT_EQ(Load16(d + 40 + 10), 8u); // data bits port 5
    EXPECT_EQ(Load32(d + 64), 115200u); // baud port 0
    EXPECT_EQ(Load32(d + 88 + 20), 10u);
    EXPECT_EQ(Load32(d + 136 + 12), 0x01020304u);
    EXPECT_EQ(Load32(d + 160), 7u);
    EXPECT_EQ(Load32(d + 164), 8u);
}

TEST(LinkFrame, BuildsTheGoldenCardFrames) {
    const Mac host{0x02, 0, 0, 0, 0, 0x01};
    const uint8_t abc[] = {'A', 'B', 'C'};
    struct Case {
        const char* what;
        std::vector<uint8_t> built;
        const char* golden;
    };
    // PortData with sequence 5 for port 1, and a send status list with sequence 9 and two entries.
    const Case cases[] = {
        {"PortData", link::BuildPortData(host, kCard, 5, 1, abc, 3), golden::kPortData},
        {"SendStatusList", link::BuildSendStatusList(host, kCard, 9, {{1, 4}, {3, 6}}),
         golden::kSendStatusList},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, golden::Bytes(c.golden)) << c.what;
    }
}

TEST(LinkFrame, ParsesTheGoldenHostFrames) {
    const Mac host{0x02, 0, 0, 0, 0, 0x01};
    struct Case {
        const char* golden;
        uint16_t sequence, kind, code;
        size_t length;
    };
    const Case cases[] = {
        {golden::kStatusAck, 0, link::kCommandFrame, link::kStatusAck, 0},
        {golden::kPortConfig, 1, link::kCommandFrame, link::kPortConfig, 12},
        {golden::kPortSend, 2, link::kDataFrame, link::kPortSend, 7},
        {golden::kPortMode, 3, link::kCommandFrame, link::kPortMode, 8},
        {golden::kPortInterval, 4, link::kCommandFrame, link::kPortInterval, 8},
    };
    std::vector<link::Record> records;
    // Moving an inner vector when frames grows keeps its heap buffer, so pointers in earlier
    // records stay valid.
    std::vector<std::vector<uint8_t>> frames; // the records point into these
    for (const Case& c : cases) {
        frames.push_back(golden::Bytes(c.golden));
        link::Frame f;
        ASSERT_EQ(link::ParseFrame(frames.back().data(), frames.back().size(), &f),
                  link::ParseResult::Ok)
            << link::RecordName(c.code);
        EXPECT_EQ(f.dst, kCard);
        EXPECT_EQ(f.src, host);
        EXPECT_EQ(f.sequence, c.sequence);
        EXPECT_EQ(f.kind, c.kind);
        ASSERT_EQ(f.records.size(), 1u);
        EXPECT_EQ(f.records[0].code, c.code);
        EXPECT_EQ(f.records[0].length, c.length);
        records.push_back(f.records[0]);
    }
    link::PortConfigCmd config{};
    // records is filled in the order of cases, so index 1 is the PortConfig and 2, 3 and 4 follow.
    ASSERT_TRUE(link::DecodePortConfig(records[1], &config));
    EXPECT_EQ(config.port, 2);
    EXPECT_EQ(config.stopBits, 1);
    EXPECT_EQ(config.dataBits, 8);
    EXPECT_EQ(config.parity, 0);
    EXPECT_EQ(config.baud, 115200u);
    link::PortSendCmd send{};
    ASSERT_TRUE(link::DecodePortSend(records[2], &send));
    EXPECT_EQ(send.port, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(send.bytes), send.count), "abc");
    link::PortWordCmd mode{};
    ASSERT_TRUE(link::DecodePortWord(records[3], &mode));
    EXPECT_EQ(mode.port, 4u);
    EXPECT_EQ(mode.value, 2u);
    link::PortWordCmd interval{};
    ASSERT_TRUE(link::DecodePortWord(records[4], &interval));
    EXPECT_EQ(interval.port, 5u);
    EXPECT_EQ(interval.value, 250u);
}

TEST(LinkFrame, PortDataOddLengthChecksumSkipsLastByte) {
    const uint8_t bytes[] = {'A', 'B', 'C'};
    const std::vector<uint8_t> f = link::BuildPortData(kHost, kCard, 0, 1, bytes, 3);
    // 40 bytes of heads and 7 of data make 47, padded to 60.
    ASSERT_EQ(f.size(), 60u);
    EXPECT_EQ(Load16(&f[18]), link::kDataFrame);
    EXPECT_EQ(Load16(&f[30]), 0xE61Du);
    EXPECT_EQ(Load16(&f[32]), link::kPortData);
    // The length 7 counts the port word, the count word and the 3 bytes, not the pad.
    EXPECT_EQ(Load16(&f[34]), 7u);
    // A host verifies floor(7 / 2) words: 0x0001 + 0x0003 + 0x4241.
    EXPECT_EQ(Load16(&f[38]), 0x4245u);
    // Data starts at 40: port 1, count 3, then the bytes themselves.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 40, f.begin() + 47),
              (std::vector<uint8_t>{1, 0, 3, 0, 'A', 'B', 'C'}));
}

TEST(LinkFrame, PortDataLongerThanAFrameIsCut) {
    std::vector<uint8_t> big(2000, 0x55);
    // 2000 bytes are offered; the builder keeps kMaxPortBytes of them.
    const std::vector<uint8_t> f = link::BuildPortData(kHost, kCard, 0, 0, big.data(), big.size());
    EXPECT_EQ(Load16(&f[42]), link::kMaxPortBytes);
    // 40 bytes of heads plus a 4-byte port and count prefix plus the cut data.
    EXPECT_EQ(f.size(), 40 + 4 + link::kMaxPortBytes);
}

TEST(LinkFrame, SendStatusListCountsEntriesInHeader) {
    // Sequence 9, two (port, status) pairs.
    const std::vector<uint8_t> f = link::BuildSendStatusList(kHost, kCard, 9, {{1, 4}, {3, 6}});
    EXPECT_EQ(Load16(&f[18]), link::kSendStatusFrame);
    // The header's record count field holds the number of entries, 2, not 1.
    EXPECT_EQ(Load16(&f[20]), 2u);
    EXPECT_EQ(Load16(&f[32]), link::kSendStatusList);
    // Each entry is two 32-bit words: port, then its status.
    EXPECT_EQ(Load32(&f[40]), 1u);
    EXPECT_EQ(Load32(&f[44]), 4u);
    EXPECT_EQ(Load32(&f[48]), 3u);
    EXPECT_EQ(Load32(&f[52]), 6u);
}

TEST(LinkFrame, OwnFramesParseBack) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    // Sequence 0x1234 and port 5 check that a card's own frames pass the host-side parse.
    const std::vector<uint8_t> f = link::BuildPortData(kHost, kCard, 0x1234, 5, bytes, 4);
    link::Frame parsed;
    ASSERT_EQ(link::ParseFrame(f.data(), f.size(), &parsed), link::ParseResult::Ok);
    EXPECT_EQ(parsed.sequence, 0x1234);
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(parsed.records[0].code, link::kPortData);
}

TEST(LinkFrame, RejectsBrokenFrames) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        link::ParseResult expected;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh copy so only one thing is broken in it.
    std::vector<uint8_t> f = GoldenPortConfig();
    std::swap(f[12], f[13]); // EtherType in the wrong byte order
    cases.push_back({"swapped EtherType", f, link::ParseResult::NotOurs});
    f = GoldenPortConfig();
    f[14] = 0x35;
    cases.push_back({"wrong magic", f, link::ParseResult::NotOurs});
    f = GoldenPortConfig();
    f[16] = 0x08; // sequence changed, checksum not
    cases.push_back({"header checksum", f, link::ParseResult::HeaderChecksum});
    f = GoldenPortConfig();
    f[45] = 0x01; // data changed, checksum not
    cases.push_back({"data checksum", f, link::ParseResult::DataChecksum});
    f = GoldenPortConfig();
    // 45 bytes keep the record head but only 5 of its 12 data bytes.
    f.resize(45);
    cases.push_back({"record cut short", f, link::ParseResult::RecordTruncated});
    f = GoldenPortConfig();
    // 20 bytes do not hold the 32-byte header.
    f.resize(20);
    cases.push_back({"header cut short", f, link::ParseResult::TooShort});
    f = GoldenPortConfig();
    // The header checksum is recomputed so the failure comes from the missing records, not the
    // header check.
    Store16(&f[20], 3); // three records announced, one present
    Store16(&f[30], link::WordSum(f.data(), 15));
    cases.push_back({"record count beyond frame", f, link::ParseResult::RecordTruncated});
    for (const Case& c : cases) {
        link::Frame parsed;
        EXPECT_EQ(link::ParseFrame(c.frame.data(), c.frame.size(), &parsed), c.expected) << c.name;
    }
}

TEST(LinkFrame, OddRecordChecksumCountsHostPadByte) {
    // A raw record of 7 bytes: the host's checksum covers 4 words, the 8th
    // byte being whatever followed the data in its buffer.
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint8_t> f = HostFrame(link::kCommandFrame, 0x99, data, 0xEE);
    link::Frame parsed;
    ASSERT_EQ(link::ParseFrame(f.data(), f.size(), &parsed), link::ParseResult::Ok);
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(parsed.records[0].code, 0x99);
    EXPECT_EQ(parsed.records[0].length, 7u);
    // The same record whose pad byte changed in transit fails its checksum.
    std::vector<uint8_t> bad = f;
    // Byte 47 is the pad after the 7 data bytes at 40 to 46; it stays in the frame and in the
    // checksum.
    bad[40 + 7] = 0x00;
    EXPECT_EQ(link::ParseFrame(bad.data(), bad.size(), &parsed), link::ParseResult::DataChecksum);
}

TEST(LinkFrame, KeepsRecordsBeforeABadOne) {
    // Empty data yields 40 bytes padded to 60; cutting back to 40 lets the second record follow
    // the first directly.
    std::vector<uint8_t> f = HostFrame(link::kCommandFrame, link::kStatusAck, {});
    f.resize(40);
    // Second record: a PortMode with a wrong checksum.
    uint8_t head[8] = {};
    Store16(head, link::kPortMode);
    Store16(head + 2, 8);
    // 8 zero data bytes sum to 0, so this checksum cannot match.
    Store16(head + 6, 0xDEAD);
    f.insert(f.end(), head, head + 8);
    f.insert(f.end(), 8, 0);
    // The count becomes 2 and the header checksum is recomputed so only the second record fails.
    Store16(&f[20], 2);
    Store16(&f[30], link::WordSum(f.data(), 15));
    link::Frame parsed;
    EXPECT_EQ(link::ParseFrame(f.data(), f.size(), &parsed), link::ParseResult::DataChecksum);
    // The StatusAck parsed before the bad record is kept in parsed.
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(parsed.records[0].code, link::kStatusAck);
}

TEST(LinkFrame, DecodesCommandRecords) {
    const std::vector<uint8_t> send =
        HostFrame(link::kDataFrame, link::kPortSend, {3, 0, 3, 0, 'x', 'y', 'z'});
    link::Frame parsed;
    ASSERT_EQ(link::ParseFrame(send.data(), send.size(), &parsed), link::ParseResult::Ok);
    link::PortSendCmd s{};
    ASSERT_TRUE(link::DecodePortSend(parsed.records[0], &s));
    EXPECT_EQ(s.port, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.bytes), s.count), "xyz");

    // A count beyond the record's data is refused, never read past.
    const std::vector<uint8_t> lying =
        HostFrame(link::kDataFrame, link::kPortSend, {3, 0, 200, 0, 'x'});
    // The record's own checksum is right, so parsing succeeds; only the decoder sees that 200
    // bytes are claimed and one is present.
    ASSERT_EQ(link::ParseFrame(lying.data(), lying.size(), &parsed), link::ParseResult::Ok);
    EXPECT_FALSE(link::DecodePortSend(parsed.records[0], &s));

    const std::vector<uint8_t> mode =
        HostFrame(link::kCommandFrame, link::kPortMode, {1, 0, 0, 0, 2, 0, 0, 0});
    ASSERT_EQ(link::ParseFrame(mode.data(), mode.size(), &parsed), link::ParseResult::Ok);
    link::PortWordCmd w{};
    ASSERT_TRUE(link::DecodePortWord(parsed.records[0], &w));
    EXPECT_EQ(w.port, 1u);
    EXPECT_EQ(w.value, 2u);
    // The same data with shortened lengths: a word command needs 8 bytes and a port config 12.
    link::Record shortRecord{link::kPortInterval, parsed.records[0].data, 6};
    EXPECT_FALSE(link::DecodePortWord(shortRecord, &w));
    link::Record shortConfig{link::kPortConfig, parsed.records[0].data, 11};
    link::PortConfigCmd c{};
    EXPECT_FALSE(link::DecodePortConfig(shortConfig, &c));
}

TEST(RxBuffer, DropsNewestWhenFullAndKeepsOrder) {
    // A capacity of 8 bytes.
    RxBuffer b(8);
    const uint8_t first[] = {1, 2, 3, 4, 5};
    const uint8_t second[] = {6, 7, 8, 9, 10};
    EXPECT_EQ(b.Push(first, 5), 5u);
    // 5 + 5 is two over 8, so 9 and 10 are dropped and counted.
    EXPECT_EQ(b.Push(second, 5), 3u);
    EXPECT_EQ(b.Size(), 8u);
    EXPECT_EQ(b.Dropped(), 2u);
    EXPECT_EQ(b.Pop(3), (std::vector<uint8_t>{1, 2, 3}));
    const uint8_t third[] = {11, 12, 13, 14};
    // After 3 are popped, 5 are held and 3 fit; 14 is dropped, making 3 in all.
    EXPECT_EQ(b.Push(third, 4), 3u);
    EXPECT_EQ(b.Dropped(), 3u);
    EXPECT_EQ(b.Pop(100), (std::vector<uint8_t>{4, 5, 6, 7, 8, 11, 12, 13}));
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_TRUE(b.Pop(4).empty());
}

namespace {

using LineClock = TxLine::Clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Takes what is due at t off the line, as the simulator does; returns how much.
size_t SendDue(TxLine& line, LineClock::time_point t) {
    // Due only reports how much may go; Sent takes it off the queue, as the simulator does after
    // writing.
    const size_t n = line.Due(t);
    line.Sent(n);
    return n;
}

} // namespace

TEST(TxLine, CharactersLeaveOneCharacterTimeApart) {
    struct Case {
        uint32_t baud;
        unsigned dataBits, parity, stopBits;
        unsigned bits; // start + data + parity + stop
    };
    for (const Case& c :
         {Case{9600, 8, 0, 1, 10}, Case{9600, 8, 1, 1, 11}, Case{115200, 8, 2, 2, 12},
          Case{300, 7, 2, 2, 11}, Case{128000, 5, 0, 1, 7}}) {
        // One start bit plus data bits, one parity bit unless parity is 0, plus stop bits:
        // 300,7,2,2 gives 1 + 7 + 1 + 2 = 11.
        const unsigned bits = serialline::BitsPerChar(Line{c.baud, static_cast<Parity>(c.parity),
                                                           static_cast<int>(c.dataBits),
                                                           static_cast<int>(c.stopBits)});
        ASSERT_EQ(bits, c.bits) << c.baud;
        // 4096 bytes of buffer with line timing on.
        TxLine line(4096, true);
        const LineClock::time_point t0{};
        line.SetRate(c.baud, bits, t0);
        const std::vector<uint8_t> bytes(100, 0x55);
        ASSERT_EQ(line.Queue(bytes.data(), bytes.size(), t0), 100u);
        // The k-th character is out once k character times have passed, not before.
        for (uint64_t k : {1u, 2u, 37u, 100u}) {
            // k character times rounded up to whole nanoseconds: 9600 baud, 10 bits, k = 1 gives
            // ceil(10e9 / 9600) = 1041667 ns.
            const auto exact = nanoseconds((k * bits * 1000000000ULL + c.baud - 1) / c.baud);
            EXPECT_EQ(line.Due(t0 + exact - nanoseconds(1)), k - 1) << c.baud << " k=" << k;
            EXPECT_EQ(line.Due(t0 + exact), k) << c.baud << " k=" << k;
        }
        // Due never reports more than is queued, however late it is asked.
        EXPECT_EQ(line.Due(t0 + std::chrono::hours(1)), 100u) << "never more than waits";
    }
}

TEST(TxLine, ServedInChunksKeepsTheRateAndAnIdleLineStartsAfresh) {
    TxLine line(4096, true);
    const LineClock::time_point t0{};
    line.SetRate(9600, 10, t0);
    // 960 characters of 10 bits are 9600 bits.
    const std::vector<uint8_t> bytes(960, 1); // one second at 9600 8N1
    line.Queue(bytes.data(), bytes.size(), t0);
    // Wake-ups at uneven times add up to the line's rate: no rounding creeps in.
    size_t sent = 0;
    // A step of 1733 µs lines up with no character boundary, so any rounding loss per wake-up
    // would show.
    for (auto t = t0; line.Waiting() > 0; t += microseconds(1733)) {
        sent += SendDue(line, t);
        // Sent may never exceed the elapsed microseconds × 960 / 1000000, floored.
        ASSERT_LE(sent, (t - t0) / microseconds(1) * 960 / 1000000 + 0u);
    }
    EXPECT_EQ(sent, 960u);
    EXPECT_EQ(line.SentTotal(), 960u);
    // A line idle for a minute does not owe that minute: new bytes start now.
    const auto later = t0 + std::chrono::minutes(1);
    line.Queue(bytes.data(), 10, later);
    EXPECT_EQ(line.Due(later), 0u);
    // 5209 µs is past 5 × 1041.67 = 5208.3 µs but short of six characters.
    EXPECT_EQ(line.Due(later + microseconds(5209)), 5u);
    // Between wake-ups about two milliseconds of line time pass, at least a character.
    EXPECT_EQ(line.NextDue(), later + nanoseconds(2083334)); // 2 characters at 9600
    line.SetRate(300, 10, later);
    // One 10-bit character at 300 baud is 33333333.3 ns, rounded up.
    EXPECT_EQ(line.NextDue(), later + nanoseconds(33333334)); // one character at 300

    // Bytes that came before the last character was out (and were read
    // late) follow it instead of going out beside it.
    TxLine busy(4096, true);
    busy.SetRate(9600, 10, t0);
    busy.Queue(bytes.data(), 10, t0);
    // All ten are out within a second; the tenth ended at 10 × 1041.67 ≈ 10417 µs.
    EXPECT_EQ(SendDue(busy, t0 + std::chrono::seconds(1)), 10u);
    // Queued at 5.209 ms, while the first ten were still going out.
    busy.Queue(bytes.data(), 4, t0 + microseconds(5209));
    EXPECT_EQ(busy.Due(t0 + microseconds(10417)), 0u); // the tenth was out at 10.42 ms
    // 10417 + 1042 = 11459 µs is past 11 × 1041.67 = 11458.3 µs.
    EXPECT_EQ(busy.Due(t0 + microseconds(10417 + 1042)), 1u);
}

TEST(TxLine, BytesStillWaitingGoOutAtTheNewRate) {
    TxLine line(4096, true);
    const LineClock::time_point t0{};
    line.SetRate(9600, 10, t0);
    const std::vector<uint8_t> bytes(20, 7);
    line.Queue(bytes.data(), bytes.size(), t0);
    // 5 × 1041.67 = 5208 µs are done by 5300 µs.
    const auto change = t0 + microseconds(5300); // 5 characters out, the 6th on the line
    EXPECT_EQ(SendDue(line, change), 5u);
    line.SetRate(115200, 10, change);
    // The other 15 leave at 115200 from the change on: 15 x 86.8 us.
    EXPECT_EQ(line.Due(change + microseconds(1302)), 14u);
    EXPECT_EQ(line.Due(change + microseconds(1303)), 15u);
}

TEST(TxLine, WhatDoesNotFitIsDroppedAndCounted) {
    // 16 bytes of buffer.
    TxLine line(16, true);
    const LineClock::time_point t0{};
    std::vector<uint8_t> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    // The newest four, 16 to 19, do not fit.
    EXPECT_EQ(line.Queue(bytes.data(), 20, t0), 16u);
    EXPECT_EQ(line.Dropped(), 4u);
    // Sent(10) removes the oldest ten, leaving 10 to 15 and room for ten.
    line.Sent(10);
    // Of 12 offered, 0 to 9 fit and 10 and 11 are dropped, six in all.
    EXPECT_EQ(line.Queue(bytes.data(), 12, t0), 10u);
    EXPECT_EQ(line.Dropped(), 6u);
    uint8_t out[32];
    // Peek copies out what waits, at most the buffer size, without removing it.
    ASSERT_EQ(line.Peek(out, sizeof out), 16u);
    const std::vector<uint8_t> kept(out, out + 16);
    EXPECT_EQ(kept, (std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))
        << "kept bytes stay in order; the newest are the ones dropped";
}

TEST(TxLine, UntimedLineHandsOverEverythingAtOnce) {
    // Timing off: no rate is set and Due at time zero already gives every queued byte.
    TxLine line(64, false);
    const std::vector<uint8_t> bytes(50, 3);
    line.Queue(bytes.data(), bytes.size(), LineClock::time_point{});
    EXPECT_EQ(line.Due(LineClock::time_point{}), 50u);
}

namespace {

// Value defaults to 0, which is what a read request carries.
qorproto::ParamRecord Rec(uint16_t address, uint16_t index, uint16_t words, uint32_t value = 0) {
    return testsupport::MakeRecord<qorproto::ParamRecord>(address, index, words, value);
}

ParamTable MakeTable() {
    Identity id;
    id.serial[0] = 1;
    id.serial[1] = 2;
    id.date = 0x20130521;
    id.version = 0x0102;
    id.type = 0x5A06;
    // Four UARTs and card ID 5, the value IdInForce reports before any power cycle.
    return ParamTable(4, id, 5);
}

} // namespace

TEST(ParamTable, ReadsIdentityAndUartWords) {
    ParamTable t = MakeTable();
    // UART 2 reports 70000 waiting to test the clamp; the others report their own index.
    t.waiting = [](int uart) { return uart == 2 ? size_t{70000} : static_cast<size_t>(uart); };
    std::vector<qorproto::ParamRecord> r = {
        Rec(QOR_PARAM_CARD_TYPE, 0, 1),     Rec(QOR_PARAM_VERSION, 0, 1),
        Rec(QOR_PARAM_DATE, 0, 2),          Rec(QOR_PARAM_SERIAL_NUMBER, 0, 2),
        Rec(QOR_PARAM_SERIAL_NUMBER, 1, 2), Rec(QOR_PARAM_RX_WAITING, 1, 1),
        Rec(QOR_PARAM_RX_WAITING, 2, 1),    Rec(QOR_PARAM_BAUD_RATE, 3, 2),
        Rec(QOR_PARAM_CARD_ID, 0, 1)};
    ASSERT_EQ(t.Read(r), qorproto::kOk);
    EXPECT_EQ(r[0].data[0], 0x5A06);
    EXPECT_EQ(r[1].data[0], 0x0102);
    // The 32-bit date goes low word first: 0x0521, then 0x2013.
    EXPECT_EQ(r[2].data[0], 0x0521);
    EXPECT_EQ(r[2].data[1], 0x2013);
    EXPECT_EQ(r[3].data[0], 1);
    EXPECT_EQ(r[4].data[0], 2);
    EXPECT_EQ(r[5].data[0], 1);
    EXPECT_EQ(r[6].data[0], 0x7FFF); // never negative as a signed 16-bit count
    // No baud was written, so UART 3 still has the 115200 default, split over two words.
    EXPECT_EQ(r[7].data[0] | (r[7].data[1] << 16), 115200);
    EXPECT_EQ(r[8].data[0], 5);
}

TEST(ParamTable, APollOfAllSixSlotsOnASmallerCardFindsNothingOnAbsentUarts) {
    ParamTable t = MakeTable(); // four UARTs
    t.waiting = [](int uart) {
        EXPECT_LT(uart, 4) << "asked an absent UART";
        return static_cast<size_t>(10 + uart);
    };
    std::vector<qorproto::ParamRecord> r;
    // RX_WAITING for indices 0 to 5, two beyond this card's four UARTs.
    for (uint16_t u = 0; u < 6; ++u) {
        r.push_back(Rec(QOR_PARAM_RX_WAITING, u, 1));
    }
    ASSERT_EQ(t.Read(r), qorproto::kOk);
    // Slots 4 and 5 read 0 without waiting being asked.
    const uint16_t want[6] = {10, 11, 12, 13, 0, 0};
    for (size_t u = 0; u < 6; ++u) {
        EXPECT_EQ(r[u].data[0], want[u]) << "UART " << u;
    }
    // Only the waiting count has six slots; settings of an absent UART do not exist.
    std::vector<qorproto::ParamRecord> settings = {Rec(QOR_PARAM_BAUD_RATE, 4, 2)};
    EXPECT_EQ(t.Read(settings), qorproto::kNoSuchUart);
    std::vector<qorproto::ParamRecord> beyond = {Rec(QOR_PARAM_RX_WAITING, 6, 1)};
    EXPECT_EQ(t.Read(beyond), qorproto::kNoSuchUart);
}

TEST(ParamTable, RejectsBadRecordsWithoutTouchingAnything) {
    struct Case {
        qorproto::ParamRecord bad;
        uint8_t status;
    };
    const Case cases[] = {
        {Rec(QOR_PARAM_PARITY, 0, 1, 3), qorproto::kOutOfRange},
        {Rec(QOR_PARAM_STOP_BITS, 0, 1, 0), qorproto::kOutOfRange},
        {Rec(QOR_PARAM_BAUD_RATE, 0, 2, 0), qorproto::kOutOfRange},
        {Rec(QOR_PARAM_DATA_BITS, 0, 1, 9), qorproto::kOutOfRange},
        {Rec(QOR_PARAM_CARD_ID, 0, 1, 64), qorproto::kOutOfRange},
        {Rec(QOR_PARAM_LINE_MODE, 0, 1, 2), qorproto::kOutOfRange},
        {Rec(QOR_PARAM_CARD_TYPE, 0, 1, 1), qorproto::kReadOnly},
        {Rec(QOR_PARAM_RX_WAITING, 0, 1, 1), qorproto::kReadOnly},
        {Rec(QOR_PARAM_BAUD_RATE, 4, 2, 9600), qorproto::kNoSuchUart},
        {Rec(QOR_PARAM_SERIAL_NUMBER, 2, 2, 0), qorproto::kUnknownParam},
        {Rec(999, 0, 1, 0), qorproto::kUnknownParam},
        {Rec(QOR_PARAM_BAUD_RATE, 0, 0, 9600), qorproto::kMalformed},
        {Rec(QOR_PARAM_BAUD_RATE, 0, 5, 9600), qorproto::kMalformed},
    };
    for (const Case& c : cases) {
        // A fresh table per case, so nothing from an earlier case carries over.
        ParamTable t = MakeTable();
        int applied = 0;
        t.apply = [&](int, const Line&) {
            ++applied;
            return true;
        };
        // A good write first in the same request must not happen either.
        EXPECT_EQ(t.Write({Rec(QOR_PARAM_BAUD_RATE, 0, 2, 9600), c.bad,
                           Rec(QOR_PARAM_APPLY_UART, 0, 1, 1)}),
                  c.status)
            << c.bad.address << "[" << c.bad.index << "]";
        // The staged baud of UART 0 keeps its 115200 default.
        EXPECT_EQ(t.Staged(0).baud, 115200u);
        EXPECT_EQ(applied, 0);
    }
}

TEST(ParamTable, ApplyPutsStagedSettingsInForce) {
    ParamTable t = MakeTable();
    std::vector<std::pair<int, Line>> applied;
    t.apply = [&](int uart, const Line& s) {
        applied.emplace_back(uart, s);
        return true;
    };
    // Writes only stage settings for UART 3; nothing reaches apply yet.
    ASSERT_EQ(t.Write({Rec(QOR_PARAM_BAUD_RATE, 3, 2, 9600), Rec(QOR_PARAM_STOP_BITS, 3, 1, 2),
                       Rec(QOR_PARAM_PARITY, 3, 1, 2), Rec(QOR_PARAM_DATA_BITS, 3, 1, 8)}),
              qorproto::kOk);
    EXPECT_TRUE(applied.empty()); // staged only
    // APPLY_UART with value 1 on index 3 hands that UART's staged line to apply.
    ASSERT_EQ(t.Write({Rec(QOR_PARAM_APPLY_UART, 3, 1, 1)}), qorproto::kOk);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].first, 3);
    EXPECT_EQ(applied[0].second.baud, 9600u);
    EXPECT_EQ(applied[0].second.stopBits, 2);
    // A parity value of 2 becomes Parity::Even.
    EXPECT_EQ(applied[0].second.parity, Parity::Even);
    // A 32-bit rate travels in two words.
    ASSERT_EQ(t.Write({Rec(QOR_PARAM_BAUD_RATE, 1, 2, 115200)}), qorproto::kOk);
    std::vector<qorproto::ParamRecord> r = {Rec(QOR_PARAM_BAUD_RATE, 1, 2)};
    ASSERT_EQ(t.Read(r), qorproto::kOk);
    // 115200 is 0x1C200: low word 0xC200 = 49664, high word 1.
    EXPECT_EQ(r[0].data[0], 49664);
    EXPECT_EQ(r[0].data[1], 1);
    // A line that refuses the settings is reported.
    t.apply = [](int, const Line&) { return false; };
    // apply returning false turns into kApplyFailed.
    EXPECT_EQ(t.Write({Rec(QOR_PARAM_APPLY_UART, 0, 1, 1)}), qorproto::kApplyFailed);
}

TEST(ParamTable, WrittenCardIdWaitsForPowerCycle) {
    ParamTable t = MakeTable();
    // The written ID 9 is kept apart from the ID in force until PowerCycle.
    ASSERT_EQ(t.Write({Rec(QOR_PARAM_CARD_ID, 0, 1, 9)}), qorproto::kOk);
    EXPECT_EQ(t.IdInForce(), 5);
    EXPECT_EQ(t.IdWritten(), 9);
    t.PowerCycle();
    EXPECT_EQ(t.IdInForce(), 9);
}

TEST(ReplyCache, AnswersOnlyTheSameRequestWithinASecond) {
    ReplyCache cache;
    const auto t0 = ReplyCache::Clock::now();
    const uint8_t req[] = {1, 2, 3, 4};
    const uint8_t other[] = {1, 2, 3, 5};
    // Stores the reply {9, 9} for this host and exact request at t0.
    cache.Store(kHost, req, 4, {9, 9}, t0);
    ASSERT_NE(cache.Find(kHost, req, 4, t0 + std::chrono::milliseconds(100)), nullptr);
    EXPECT_EQ(*cache.Find(kHost, req, 4, t0), (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(cache.Find(kHost, other, 4, t0), nullptr);
    // A different MAC with the same bytes misses.
    EXPECT_EQ(cache.Find(kCard, req, 4, t0), nullptr);
    // The first 3 bytes of the same request are not the same request.
    EXPECT_EQ(cache.Find(kHost, req, 3, t0), nullptr);
    // 1500 ms is past the one second an entry lasts.
    EXPECT_EQ(cache.Find(kHost, req, 4, t0 + std::chrono::milliseconds(1500)), nullptr);
    // Old entries make room for new ones.
    for (uint8_t i = 0; i < 8; ++i) {
        const uint8_t r[] = {i, 0xAA};
        cache.Store(kHost, r, 2, {i}, t0);
    }
    EXPECT_EQ(cache.Find(kHost, req, 4, t0), nullptr);
    // Clear empties the cache, even of the entry stored last.
    cache.Clear();
    const uint8_t last[] = {7, 0xAA};
    EXPECT_EQ(cache.Find(kHost, last, 2, t0), nullptr);
}

namespace {

ParseStatus Parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    // Appended after the program name rather than inserted before the
    // arguments: GCC 12 at -O3 reports a false null in that insert.
    std::vector<std::string> words{"cardsim"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = testsupport::ArgvOf(words);
    // argc is argv.size() - 1, so the last element of argv is not counted as an argument.
    return ParseOptions(static_cast<int>(argv.size() - 1), argv.data(), o, error);
}

} // namespace

TEST(Options, AcceptsTheAgreedCommandLine) {
    Options o;
    std::string error;
    ASSERT_EQ(Parse({"-i",
                     "veth0",
                     "--cards",
                     "3",
                     "--ports",
                     "4,2",
                     "--mac-base",
                     "02:00:00:00:00:ff",
                     "--status-interval",
                     "100",
                     "--info",
                     "1,2,0x3",
                     "--tag",
                     "7",
                     "--card-id",
                     "10",
                     "--serial",
                     "0x12345678:9",
                     "--date",
                     "20130521",
                     "--card-version",
                     "0x0200",
                     "--type",
                     "6",
                     "--pty-dir",
                     "/tmp/x",
                     "--ready-file",
                     "/tmp/r",
                     "--uart-buffer",
                     "64",
                     "--tx-buffer",
                     "1024",
                     "--line-timing",
                     "off",
                     "--verbose"},
                    &o, &error),
              ParseStatus::Run)
        << error;
    EXPECT_EQ(o.interface, "veth0");
    // "--ports 4,2" for three cards: the third reuses the last value.
    EXPECT_EQ(o.PortsOf(0), 4);
    EXPECT_EQ(o.PortsOf(1), 2);
    EXPECT_EQ(o.PortsOf(2), 2);                              // the last value repeats
    EXPECT_EQ(o.MacOf(1), (Mac{0x02, 0, 0, 0, 0x01, 0x00})); // carries into the next byte
    EXPECT_EQ(o.info[2], 3u);
    EXPECT_EQ(o.tag[0], 7u);
    EXPECT_EQ(o.cardId, 10);
    EXPECT_EQ(o.serialHigh, 0x12345678u);
    EXPECT_EQ(o.serialLow, 9u);
    EXPECT_EQ(o.date, 0x20130521u);
    EXPECT_EQ(o.cardVersion, 0x0200);
    EXPECT_EQ(o.uartBuffer, 64u);
    EXPECT_EQ(o.txBuffer, 1024u);
    EXPECT_FALSE(o.lineTiming);
    EXPECT_TRUE(o.verbose);

    Options d;
    ASSERT_EQ(Parse({"--interface", "eth1"}, &d, &error), ParseStatus::Run);
    // With only an interface given, each card has six ports.
    EXPECT_EQ(d.PortsOf(0), 6);
    EXPECT_EQ(d.MacOf(0), (Mac{0x02, 0xca, 0xdd, 0x15, 0x00, 0x00}));
    // The pty directory defaults to one derived from the interface name.
    EXPECT_EQ(d.ptyDir, DefaultPtyDir("eth1"));
    EXPECT_EQ(d.txBuffer, 4096u);
    EXPECT_TRUE(d.lineTiming);
    // Help and version end parsing with their own statuses rather than Run or Error.
    EXPECT_EQ(Parse({"--help"}, &d, &error), ParseStatus::Help);
    EXPECT_EQ(Parse({"--version"}, &d, &error), ParseStatus::Version);
}

TEST(Options, RejectsBadCommandLinesWithAMessage) {
    // Each command line is wrong in one way, including no interface at all, and IDs 62 to 64 for
    // three cards going over 63.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--cards", "2"},
        {"-i", "eth0", "--cards", "0"},
        {"-i", "eth0", "--cards", "x"},
        {"-i", "eth0", "--ports", "7"},
        {"-i", "eth0", "--ports", "4,,2"},
        {"-i", "eth0", "--ports", "-1"},
        {"-i", "eth0", "--mac-base", "01:00:00:00:00:00"},
        {"-i", "eth0", "--mac-base", "02:00:00:00:00"},
        {"-i", "eth0", "--status-interval", "5"},
        {"-i", "eth0", "--card-id", "64"},
        {"-i", "eth0", "--card-id", "62", "--cards", "3"},
        {"-i", "eth0", "--date", "20131321"},
        {"-i", "eth0", "--date", "2013052"},
        {"-i", "eth0", "--serial", "1"},
        {"-i", "eth0", "--info", "1,2,3,4"},
        {"-i", "eth0", "--card-version", "65536"},
        {"-i", "eth0", "--version", "2"},
        {"-i", "eth0", "--tx-buffer", "0"},
        {"-i", "eth0", "--line-timing", "yes"},
        {"-i", "eth0", "--uart-buffer", "0"},
        {"-i", "../x"},
        {"-i", "eth0", "--bogus"},
        {"-i", "eth0", "extra"},
        {"-i", "eth0", "--cards"},
    };
    for (const auto& args : bad) {
        Options o;
        std::string error;
        // The arguments joined with spaces, only to name the failing case.
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        EXPECT_EQ(Parse(args, &o, &error), ParseStatus::Error) << line;
        // Every refusal must come with a message.
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(Options, ErrorsAreOneLineNamingTheOptionAndTheValue) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-i", "eth0", "--cards", "257"}, "--cards wants a number from 1 to 256, not '257'"},
        {{"-i", "eth0", "--status-interval", "60001"},
         "--status-interval wants milliseconds from 10 to 60000, not '60001'"},
        {{"-i", "eth0", "--uart-buffer", "0"},
         "--uart-buffer wants a byte count from 1 to 16777216, not '0'"},
        {{"-i", "eth0", "--tx-buffer", "16777217"},
         "--tx-buffer wants a byte count from 1 to 16777216, not '16777217'"},
        {{"-i", "eth0", "--line-timing", "1"}, "--line-timing wants on or off, not '1'"},
        {{"-i", "eth0", "--version", "0x0200"},
         "--version takes no value; the card's version word is --card-version 0x0200"},
        {{"-i", "eth0", "--tag", "1,2,3"}, "--tag wants 1 to 2 words, not '1,2,3'"},
        {{"-i", "eth0", "--info", "1,x"}, "--info wants 32-bit words, not 'x'"},
        {{"-i", "eth0", "--mac-base", "02:00:00:00:00:0g"},
         "--mac-base wants a unicast MAC like 02:ca:dd:15:00:00, not '02:00:00:00:00:0g'"},
        {{"-i", "eth0", "--date", "20130500"}, "--date wants a valid YYYYMMDD, not '20130500'"},
        {{"-i", "eth0", "--lose-replies", "1"},
         "--lose-replies wants a number from 2 to 1000, not '1'"},
        {{"-i", "eth0", "--pty-dir="}, "--pty-dir wants a directory"},
        {{"-i", "abcdefghijklmnopq"}, "invalid interface name 'abcdefghijklmnopq'"},
        {{"-i", "eth0", "-x"}, "unknown option '-x'"},
        {{"-i"}, "option -i needs a value"},
        {{"--verbose=3", "-i", "eth0"}, "option --verbose takes no value"},
        {{"-i", "eth0", "--card-id", "62", "--cards", "3"},
         "card IDs from 62 for 3 cards go beyond 63"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        // Each case must fail with exactly this message.
        EXPECT_EQ(Parse(c.args, &o, &error), ParseStatus::Error) << c.message;
        EXPECT_EQ(error, c.message);
    }
    Options o;
    std::string error;
    // "-vi" combines two short options: v takes no value and i takes the next word.
    ASSERT_EQ(Parse({"-vi", "eth0", "--type", "0xFFFF", "--lose-replies", "1000"}, &o, &error),
              ParseStatus::Run)
        << error;
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.interface, "eth0");
    EXPECT_EQ(o.type, 0xFFFF);
    // 1000 is the top of the 2 to 1000 range given in the error above.
    EXPECT_EQ(o.loseReplies, 1000);
    // Decimal unless 0x says otherwise: a leading zero is not octal.
    ASSERT_EQ(Parse({"-i", "eth0", "--card-id", "010", "--type", "0X1f"}, &o, &error),
              ParseStatus::Run)
        << error;
    // "010" is read as decimal 10.
    EXPECT_EQ(o.cardId, 10);
    // An upper-case 0X prefix works too: "0X1f" gives 0x1F.
    EXPECT_EQ(o.type, 0x1F);
}
