// SPDX-License-Identifier: MIT
// What the text fuzzers found, kept as plain tests: bytes that start like a
// UTF-16 byte order mark once decoded are text like any other.
#include "TextConvert.h"
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(TextFindings, ByteOrderMarksAreKeptAsCharacters) {
    ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
    struct Case {
        const char* name;
        std::uint8_t bytes[5];
        char16_t first;
    };
    const Case cases[] = {
        {"U+FEFF", {0xEF, 0xBB, 0xBF, 'h', 'i'}, 0xFEFF},
        {"U+FFFE", {0xEF, 0xBF, 0xBE, 'h', 'i'}, 0xFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = AnsiToWide(c.bytes, 5);
        EXPECT_EQ(text, QString(QChar(c.first)) + QStringLiteral("hi"));
        // And through the send box both ways.
        const auto hex = ConvertSendText(nullptr, text, true);
        ASSERT_TRUE(hex);
        EXPECT_EQ(ConvertSendText(nullptr, *hex, false), text);
    }
    plat::SetAnsiCodePage({});
}
