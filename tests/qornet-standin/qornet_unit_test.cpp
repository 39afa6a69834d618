// SPDX-License-Identifier: MIT
// The library's adapter names in the caller's character set, and the
// stand-in protocol's codec.
#include "adapters.h"
#include "golden/hex.h"
#include "lebytes.h"
#include "qorproto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using qornet::ToCodeset;

// ToCodeset converts UTF-8 into the named character set within max bytes. The ASCII set turns each
// missing character into '?'; with max 3, CP936's two-byte form of the third character would make
// four bytes, so it is dropped whole; an unknown set keeps ASCII and turns the rest into '?'; 300
// bytes are cut to 255.
TEST(AdapterNames, ConvertToTheLocaleCharacterSet) {
    struct Case {
        std::string utf8;
        const char* codeset;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"eth0", "ANSI_X3.4-1968", 255, "eth0"},
        {"网卡0", "CP936", 255,
         "\xCD\xF8\xBF\xA8"
         "0"},
        {"网卡0", "UTF-8", 255, "网卡0"},
        {"网卡0", "ANSI_X3.4-1968", 255, "??0"}, // characters it lacks become '?'
        {"ab网", "CP936", 3, "ab"},              // never a cut character
        {"ab网", "no-such-codeset", 255, "ab?"}, // unknown set: ASCII kept
        {std::string(300, 'x'), "UTF-8", 255, std::string(255, 'x')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToCodeset(c.utf8, c.codeset, c.max), c.expected) << c.codeset;
    }
}

namespace {

const qorproto::Mac kSelf{0x02, 0, 0, 0, 0, 0xAA};
const qorproto::Mac kCard{0x02, 0xca, 0xdd, 0x15, 0, 0};
// kOther differs from kCard only in its last byte.
const qorproto::Mac kOther{0x02, 0xca, 0xdd, 0x15, 0, 1};

struct Built {
    std::vector<uint8_t> bytes;
    qorproto::Frame frame;
};

// Builds a frame with only op, sequence and card ID set in the header, then parses it back, so
// each case is a frame as a receiver would see it.
Built Reply(const qorproto::Mac& dst, const qorproto::Mac& src, uint8_t op, uint16_t seq,
            uint8_t id, std::vector<uint8_t> payload = {}) {
    Built b;
    qorproto::Header h;
    h.op = op;
    h.sequence = seq;
    h.cardId = id;
    b.bytes = qorproto::BuildFrame(dst, src, h, payload.data(), payload.size());
    EXPECT_TRUE(qorproto::ParseFrame(b.bytes.data(), b.bytes.size(), &b.frame));
    return b;
}

} // namespace

// The awaited request is ReadParams, sequence 500, card ID 7, from kSelf to kCard; each case
// varies one of these in the reply.
TEST(ReplyMatching, TakesOnlyTheAwaitedReply) {
    qorproto::Awaited a;
    a.op = qorproto::kReadParams;
    a.sequence = 500;
    a.cardId = 7;
    a.self = kSelf;
    a.card = kCard;
    const uint8_t reply = qorproto::kReadParams | qorproto::kReplyBit;
    struct Case {
        const char* name;
        Built frame;
        bool anyCard;
        bool expected;
    };
    const Case cases[] = {
        {"the reply", Reply(kSelf, kCard, reply, 500, 7), false, true},
        {"late reply to an earlier request", Reply(kSelf, kCard, reply, 499, 7), false, false},
        {"the request itself", Reply(kSelf, kCard, qorproto::kReadParams, 500, 7), false, false},
        {"reply to another op", Reply(kSelf, kCard, qorproto::kWriteParams | 0x80, 500, 7), false,
         false},
        {"another card ID", Reply(kSelf, kCard, reply, 500, 8), false, false},
        {"another card", Reply(kSelf, kOther, reply, 500, 7), false, false},
        {"another card, while identifying", Reply(kSelf, kOther, reply, 500, 7), true, true},
        {"for another host", Reply(kOther, kCard, reply, 500, 7), false, false},
    };
    for (const Case& c : cases) {
        // anyCard set lets a reply from a card other than kCard match, while every other field
        // must still agree.
        a.anyCard = c.anyCard;
        EXPECT_EQ(qorproto::IsReplyTo(c.frame.frame, a), c.expected) << c.name;
    }
}

// TakeReadReply accepts a reply only when it carries exactly the records asked, each naming the
// same address and index; it then copies data and word count into out.
TEST(ReplyMatching, ReadReplyMustNameTheParametersAsked) {
    qorproto::ParamRecord asked[2];
    asked[0].address = 329;
    asked[0].index = 3;
    asked[0].wordCount = 2;
    asked[1].address = 331;
    asked[1].index = 3;
    asked[1].wordCount = 1;
    // Packs records back to back at kParamRecordSize strides.
    auto payloadOf = [](std::vector<qorproto::ParamRecord> recs) {
        std::vector<uint8_t> p(recs.size() * qorproto::kParamRecordSize);
        for (size_t i = 0; i < recs.size(); ++i) {
            qorproto::PutParam(&p[i * qorproto::kParamRecordSize], recs[i]);
        }
        return p;
    };
    qorproto::ParamRecord a0 = asked[0];
    a0.data[0] = 9600;
    qorproto::ParamRecord a1 = asked[1];
    a1.data[0] = 2;
    qorproto::ParamRecord out[2];
    const Built good = Reply(kSelf, kCard, 0x82, 1, 0, payloadOf({a0, a1}));
    ASSERT_TRUE(qorproto::TakeReadReply(good.frame, asked, 2, out));
    EXPECT_EQ(out[0].data[0], 9600);
    EXPECT_EQ(out[0].wordCount, 2);
    EXPECT_EQ(out[1].data[0], 2);

    qorproto::ParamRecord wrong = a1;
    wrong.index = 4;
    // A record naming index 4, too few records and too many are all refused.
    EXPECT_FALSE(qorproto::TakeReadReply(
        Reply(kSelf, kCard, 0x82, 1, 0, payloadOf({a0, wrong})).frame, asked, 2, out));
    EXPECT_FALSE(qorproto::TakeReadReply(Reply(kSelf, kCard, 0x82, 1, 0, payloadOf({a0})).frame,
                                         asked, 2, out));
    EXPECT_FALSE(qorproto::TakeReadReply(
        Reply(kSelf, kCard, 0x82, 1, 0, payloadOf({a0, a1, a1})).frame, asked, 2, out));
}

TEST(ReplyMatching, FetchReplyNeverGivesMoreThanAsked) {
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    // The fetch reply holds the UART number as two little-endian bytes, then the data.
    const Built r = Reply(kSelf, kCard, 0x85, 1, 0, {2, 0, 'a', 'b', 'c', 'd'});
    // Asking for 3 of the 4 bytes gives the first three; asking for 100 gives the 4 that are
    // there.
    ASSERT_TRUE(qorproto::TakeFetchReply(r.frame, 2, 3, &bytes, &n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), n), "abc");
    ASSERT_TRUE(qorproto::TakeFetchReply(r.frame, 2, 100, &bytes, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(qorproto::TakeFetchReply(r.frame, 1, 100, &bytes, &n)); // another UART
    EXPECT_FALSE(
        qorproto::TakeFetchReply(Reply(kSelf, kCard, 0x85, 1, 0, {2}).frame, 2, 100, &bytes, &n));
}

namespace {

// Points a Frame at the vector's bytes without copying them, so the vector must outlive the
// frame's use; temporaries passed here last to the end of the full expression.
qorproto::Frame Carrying(const std::vector<uint8_t>& payload) {
    qorproto::Frame f;
    f.payload = payload.data();
    f.length = payload.size();
    return f;
}

} // namespace

// Reader reads little-endian; a field not wholly inside the buffer reads as 0 and marks the reader
// Short, even through a const reader. U16 at 4 finds one byte, so it gives 0, not 0xAA.
TEST(LeBytes, FieldsPastTheEndReadAsZeroAndMarkTheReader) {
    const uint8_t b[] = {0x34, 0x12, 0x78, 0x56, 0xAA};
    const lebytes::Reader r(b, sizeof b);
    EXPECT_EQ(r.U16(0), 0x1234);
    EXPECT_EQ(r.U32(0), 0x56781234u);
    EXPECT_EQ(r.U8(4), 0xAA);
    EXPECT_FALSE(r.Short());
    EXPECT_EQ(r.U16(4), 0); // one byte there, not two
    EXPECT_TRUE(r.Short());

    struct Case {
        const char* what;
        bool (*read)(const lebytes::Reader&);
    };
    // Sub(1, 5) needs bytes 1 to 5 of a five-byte buffer, so it comes back empty and Short;
    // Bytes(1, SIZE_MAX) would wrap offset plus count and must still be refused.
    const Case beyond[] = {
        {"u32 across the end", [](const lebytes::Reader& x) { return x.U32(2) == 0; }},
        {"offset far beyond", [](const lebytes::Reader& x) { return x.U8(SIZE_MAX) == 0; }},
        {"bytes past the end", [](const lebytes::Reader& x) { return x.Bytes(3, 3) == nullptr; }},
        {"sub-range past the end",
         [](const lebytes::Reader& x) { return x.Sub(1, 5).Size() == 0 && x.Sub(1, 5).Short(); }},
        {"huge count wrapping",
         [](const lebytes::Reader& x) { return x.Bytes(1, SIZE_MAX) == nullptr; }},
    };
    // Each case gets a fresh reader so Short can come only from that one read.
    for (const Case& c : beyond) {
        const lebytes::Reader x(b, sizeof b);
        EXPECT_TRUE(c.read(x)) << c.what;
        EXPECT_TRUE(x.Short()) << c.what;
    }
    // Sub(2, 3) covers 78 56 AA and starts with its own Short flag clear, though r was marked
    // earlier.
    const lebytes::Reader sub = r.Sub(2, 3);
    EXPECT_EQ(sub.U16(0), 0x5678);
    EXPECT_FALSE(sub.Short());

    std::vector<uint8_t> out(4, 0);
    lebytes::Writer w(out);
    w.U16(0, 0xBEEF);
    EXPECT_FALSE(w.Short());
    w.U32(2, 0x11223344); // would run past the end: not written at all
    EXPECT_TRUE(w.Short());
    // Bytes 2 and 3 stay 0, so the refused write left no partial low half.
    EXPECT_EQ(out, (std::vector<uint8_t>{0xEF, 0xBE, 0, 0}));
}

// The golden bytes trace the layout: a query is 6 bytes of address, index and word count,
// little-endian, so 329 is 49 01; a record adds four 16-bit data words, 14 bytes in all, with
// 0xC200 and 0x0001 first. Identify is the UART count in two bytes; UartSend is the UART then the
// data; UartFetch is the UART then the largest count, 0x0400 as 00 04.
TEST(QorPayloads, GoldenBytesOfEveryRequestAndReply) {
    qorproto::ParamRecord baud;
    baud.address = 329;
    baud.index = 3;
    baud.wordCount = 2;
    baud.data[0] = 0xC200;
    baud.data[1] = 0x0001;
    qorproto::ParamRecord id;
    id.address = 501;
    id.wordCount = 1;
    id.data[0] = 7;
    const qorproto::ParamRecord both[] = {baud, id};
    const uint8_t hi[] = {'h', 'i'};
    struct Case {
        const char* what;
        std::vector<uint8_t> built;
        const char* golden;
    };
    const Case cases[] = {
        {"ReadParams queries", qorproto::ParamsPayload(both, 2, false),
         "49 01 03 00 02 00 F5 01 00 00 01 00"},
        {"WriteParams records", qorproto::ParamsPayload(both, 2, true),
         "49 01 03 00 02 00 00 C2 01 00 00 00 00 00 "
         "F5 01 00 00 01 00 07 00 00 00 00 00 00 00"},
        {"Identify reply", qorproto::IdentifyPayload(6), "06 00"},
        {"UartSend", qorproto::UartBytesPayload(2, hi, 2), "02 00 68 69"},
        {"UartFetch", qorproto::UartFetchPayload(3, 0x0400), "03 00 00 04"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, golden::Bytes(c.golden)) << c.what;
    }

    // And back: each decoder reads what the other side wrote.
    const std::vector<uint8_t> queries = qorproto::ParamsPayload(both, 2, false);
    std::vector<qorproto::ParamRecord> got;
    // Decoding is given the same whole flag as encoding, since a query and a record differ in
    // length.
    ASSERT_TRUE(qorproto::DecodeParams(Carrying(queries), false, &got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].address, 329);
    EXPECT_EQ(got[0].index, 3);
    EXPECT_EQ(got[1].wordCount, 1);
    EXPECT_EQ(got[1].data[0], 0); // a query carries no data words
    const std::vector<uint8_t> records = qorproto::ParamsPayload(both, 2, true);
    ASSERT_TRUE(qorproto::DecodeParams(Carrying(records), true, &got));
    EXPECT_EQ(got[0].data[1], 1);
    EXPECT_EQ(got[1].data[0], 7);
    uint8_t uarts = 0;
    ASSERT_TRUE(qorproto::DecodeIdentify(Carrying(qorproto::IdentifyPayload(4)), &uarts));
    EXPECT_EQ(uarts, 4);
    qorproto::UartData d;
    const std::vector<uint8_t> send = qorproto::UartBytesPayload(5, hi, 2);
    ASSERT_TRUE(qorproto::DecodeUartSend(Carrying(send), &d));
    EXPECT_EQ(d.uart, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.bytes), d.count), "hi");
}

TEST(QorPayloads, MalformedPayloadsAreRefusedAndFetchesCapped) {
    std::vector<qorproto::ParamRecord> got;
    struct ParamsCase {
        const char* what;
        size_t length;
        bool whole;
        bool ok;
    };
    // From the sizes above: 13 is no whole number of 14-byte records and 7 none of 6-byte queries;
    // 600 is 100 queries and 1400 is 100 records, both accepted, while 606, which is 101 queries,
    // is refused; an empty payload is refused too.
    const ParamsCase params[] = {
        {"no records", 0, false, false},
        {"half a record", 13, true, false},
        {"one query and a bit", 7, false, false},
        {"a hundred queries", 600, false, true},
        {"a hundred and one queries", 606, false, false},
        {"a hundred records", 1400, true, true},
    };
    for (const ParamsCase& c : params) {
        const std::vector<uint8_t> payload(c.length, 0);
        EXPECT_EQ(qorproto::DecodeParams(Carrying(payload), c.whole, &got), c.ok) << c.what;
    }

    qorproto::UartData d;
    EXPECT_FALSE(qorproto::DecodeUartSend(Carrying({2}), &d)) << "no second byte";
    // The UART field plus 1024 data bytes is accepted; one byte more is refused.
    EXPECT_TRUE(qorproto::DecodeUartSend(Carrying(std::vector<uint8_t>(2 + 1024, 0)), &d));
    EXPECT_EQ(d.count, 1024u);
    EXPECT_FALSE(qorproto::DecodeUartSend(Carrying(std::vector<uint8_t>(2 + 1025, 0)), &d))
        << "more than one chunk";
    EXPECT_FALSE(qorproto::DecodeUartFetch(Carrying({1, 0, 0}), &d)) << "count cut short";
    // A requested count of 0xFFFF is capped at kMaxUartChunk rather than refused.
    ASSERT_TRUE(qorproto::DecodeUartFetch(Carrying({1, 0, 0xFF, 0xFF}), &d));
    EXPECT_EQ(d.uart, 1);
    EXPECT_EQ(d.count, qorproto::kMaxUartChunk); // never more than one reply holds
    uint8_t uarts = 0;
    // An Identify payload without its count is refused.
    EXPECT_FALSE(qorproto::DecodeIdentify(Carrying({}), &uarts));
}
