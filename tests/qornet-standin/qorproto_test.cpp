// SPDX-License-Identifier: MIT
// The stand-in's frame codec: header layout, parse checks and the parameter
// record.
#include "qorproto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const qorproto::Mac kCard{0x02, 0xca, 0xdd, 0x15, 0x00, 0x00};
const qorproto::Mac kHost{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

} // namespace

TEST(QorProto, FrameLayoutAndParse) {
    qorproto::Header h;
    h.op = qorproto::kUartFetch;
    h.sequence = 0xBEEF;
    h.cardId = 63;
    const uint8_t payload[] = {2, 0, 0x00, 0x10};
    const std::vector<uint8_t> f = qorproto::BuildFrame(kCard, kHost, h, payload, 4);
    // The 28 bytes of header and payload are padded out to a 60-byte frame, so the parsed length
    // below must come from the length field and not from the frame size.
    ASSERT_EQ(f.size(), 60u);
    // Offsets as laid out here: destination MAC 0-5, source MAC 6-11, 0x88B5 at 12-13, version at
    // 15, op at 16, sequence little-endian at 18-19 (0xBEEF as EF BE), card ID at 20, payload
    // length little-endian at 22-23, payload from 24.
    const std::vector<uint8_t> head = {0x02, 0xca, 0xdd, 0x15, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd,
                                       0xee, 0xff, 0x88, 0xB5, 0x51, 0x01, 0x05, 0x00, 0xEF, 0xBE,
                                       0x3F, 0x00, 0x04, 0x00, 2,    0,    0x00, 0x10};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 28), head);
    qorproto::Frame p;
    ASSERT_TRUE(qorproto::ParseFrame(f.data(), f.size(), &p));
    EXPECT_EQ(p.header.op, qorproto::kUartFetch);
    EXPECT_EQ(p.header.sequence, 0xBEEF);
    EXPECT_EQ(p.header.cardId, 63);
    EXPECT_EQ(p.length, 4u);
    EXPECT_EQ(p.src, kHost);

    std::vector<uint8_t> bad = f;
    // A length of 40 would need 24 + 40 = 64 bytes, four more than the 60 present.
    bad[22] = 40; // payload beyond the frame
    EXPECT_FALSE(qorproto::ParseFrame(bad.data(), bad.size(), &p));
    bad = f;
    bad[15] = 2; // unknown version
    EXPECT_FALSE(qorproto::ParseFrame(bad.data(), bad.size(), &p));
    bad = f;
    // Byte 14 is checked too: clearing it alone makes the parse fail.
    bad[14] = 0;
    EXPECT_FALSE(qorproto::ParseFrame(bad.data(), bad.size(), &p));
    // 23 bytes is one short of the 24-byte header, so even the length field is incomplete.
    EXPECT_FALSE(qorproto::ParseFrame(f.data(), 23, &p));
}

TEST(QorProto, ParamRecordIsFourteenLittleEndianBytes) {
    qorproto::ParamRecord r;
    r.address = 329;
    r.index = 3;
    r.wordCount = 2;
    r.data[0] = 9600;
    uint8_t b[14];
    qorproto::PutParam(b, r);
    // 329 is 0x0149 and 9600 is 0x2580, each stored low byte first; address, index and word count
    // take two bytes each, and data[0] opens the remaining eight.
    const uint8_t expected[14] = {0x49, 0x01, 3, 0, 2, 0, 0x80, 0x25, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b, expected, 14), 0);
    const qorproto::ParamRecord back = qorproto::GetParam(b);
    EXPECT_EQ(back.address, 329);
    EXPECT_EQ(back.data[0], 9600);
}
