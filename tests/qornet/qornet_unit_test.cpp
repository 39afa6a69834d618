// The library's adapter names in the caller's character set.
#include "adapters.h"
#include "qorproto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qornet::ToCodeset;

TEST(AdapterNames, ConvertToTheLocaleCharacterSet) {
    struct Case {
        std::string utf8;
        const char* codeset;
        size_t max;
        std::string expected;
    };
    // In CP936 each of the two Chinese characters takes two bytes, as the expected bytes show.
    // With a limit of 3, "ab" plus a two-byte character would need 4 bytes, so that character is
    // dropped rather than cut. The 300-character input shows the limit applies to ASCII as well.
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
        // The codeset names the failing case, since several cases share the same input.
        EXPECT_EQ(ToCodeset(c.utf8, c.codeset, c.max), c.expected) << c.codeset;
    }
}

namespace {

const qorproto::Mac kSelf{0x02, 0, 0, 0, 0, 0xAA};
const qorproto::Mac kCard{0x02, 0xca, 0xdd, 0x15, 0, 0};
// kOther differs from kCard only in its last byte. The cases below use it both as a foreign source
// card and as a foreign destination host.
const qorproto::Mac kOther{0x02, 0xca, 0xdd, 0x15, 0, 1};

struct Built {
    std::vector<uint8_t> bytes;
    qorproto::Frame frame;
};

// Building and then parsing gives each case a Frame exactly as the receive path would see it.
// EXPECT_TRUE rather than ASSERT lets a builder/parser mismatch be reported while the helper still
// returns.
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

TEST(ReplyMatching, TakesOnlyTheAwaitedReply) {
    qorproto::Awaited a;
    a.op = qorproto::kReadParams;
    a.sequence = 500;
    a.cardId = 7;
    a.self = kSelf;
    a.card = kCard;
    // A reply carries the request's op with kReplyBit added, so the bare request op in a later
    // case must not match.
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
        // One Awaited is shared by all cases, so anyCard is set anew each time. With anyCard true,
        // a reply from another card's MAC is taken, but op, sequence and card ID must still match.
        a.anyCard = c.anyCard;
        EXPECT_EQ(qorproto::IsReplyTo(c.frame.frame, a), c.expected) << c.name;
    }
}

TEST(ReplyMatching, ReadReplyMustNameTheParametersAsked) {
    qorproto::ParamRecord asked[2];
    asked[0].address = 329;
    asked[0].index = 3;
    asked[0].wordCount = 2;
    asked[1].address = 331;
    asked[1].index = 3;
    asked[1].wordCount = 1;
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
    // The reply records repeat the asked address and index. out[0].wordCount comes back as 2, so
    // each output record is filled from the reply.
    const Built good = Reply(kSelf, kCard, 0x82, 1, 0, payloadOf({a0, a1}));
    ASSERT_TRUE(qorproto::TakeReadReply(good.frame, asked, 2, out));
    EXPECT_EQ(out[0].data[0], 9600);
    EXPECT_EQ(out[0].wordCount, 2);
    EXPECT_EQ(out[1].data[0], 2);

    qorproto::ParamRecord wrong = a1;
    wrong.index = 4;
    // Rejected cases: an index that differs from the one asked (4 instead of 3), one record fewer
    // than asked, and one record more than asked.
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
    // The payload leads with the UART number (2) and a zero byte, followed by four data bytes.
    const Built r = Reply(kSelf, kCard, 0x85, 1, 0, {2, 0, 'a', 'b', 'c', 'd'});
    // The limit of 3 trims "abcd" to "abc". A limit of 100 gives all 4 bytes. A reply for UART 2
    // is refused when UART 1 was asked for, and a one-byte payload lacking the two leading bytes
    // is refused too.
    ASSERT_TRUE(qorproto::TakeFetchReply(r.frame, 2, 3, &bytes, &n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), n), "abc");
    ASSERT_TRUE(qorproto::TakeFetchReply(r.frame, 2, 100, &bytes, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(qorproto::TakeFetchReply(r.frame, 1, 100, &bytes, &n)); // another UART
    EXPECT_FALSE(
        qorproto::TakeFetchReply(Reply(kSelf, kCard, 0x85, 1, 0, {2}).frame, 2, 100, &bytes, &n));
}
