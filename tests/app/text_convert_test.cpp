// SPDX-License-Identifier: MIT
// The text and hexadecimal rules under UTF-8 and under CP936.
#include "TextConvert.h"
#include "platform/CodePage.h"
#include "platform/MessageReporter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kBadHex = "有非十六进制数值的字符出现";

class CodePageTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_TRUE(plat::SetAnsiCodePage(GetParam())); }
    void TearDown() override { plat::SetAnsiCodePage({}); }
    bool IsUtf8() const { return std::string(GetParam()) == "UTF-8"; }

    plat::RecordingReporter m_reporter;
    plat::ScopedReporter m_scoped{m_reporter};
};

TEST_P(CodePageTest, InitialCardTextToHexAndBack) {
    const QString initial = QStringLiteral("UART Send Data Test.\r\n");
    const auto hex = ConvertSendText(nullptr, initial, true);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, QStringLiteral("55 41 52 54 20 53 65 6E 64 20 44 61 74 61 20 54 65 73 74 "
                                   "2E 0D 0A "));
    const auto back = ConvertSendText(nullptr, *hex, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, initial);
    EXPECT_TRUE(m_reporter.Calls().empty());
}

TEST_P(CodePageTest, TokeniserPairsDigitsFromTheLeft) {
    struct Case {
        const char* text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"F", {0x0F}},
        {"ABC", {0xAB, 0x0C}},
        {"A BC", {0x0A, 0xBC}},
        {"ab", {0xAB}},
        {"AB", {0xAB}},
        {"1 2", {0x01, 0x02}},
        {"12345", {0x12, 0x34, 0x05}},
        {"  41   42  ", {0x41, 0x42}},
        {"0a0B", {0x0A, 0x0B}},
        {"fF 0", {0xFF, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = HexTextToBytes(nullptr, QString::fromLatin1(c.text));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->ToVector(), c.bytes);
        // Always one zero byte after the bytes.
        EXPECT_EQ(bytes->data()[bytes->size()], 0);
    }
    EXPECT_TRUE(m_reporter.Calls().empty());
}

TEST_P(CodePageTest, BadCharactersAreRejectedBeforeAnythingIsParsed) {
    for (const QString& text :
         {QStringLiteral("41 4g"), QStringLiteral("x"), QStringLiteral("41\r\n42"),
          QStringLiteral("41\t42"), QStringLiteral("４１"), QStringLiteral("41 中")}) {
        SCOPED_TRACE(text.toStdString());
        m_reporter.Clear();
        EXPECT_FALSE(HexTextToBytes(nullptr, text));
        const auto calls = m_reporter.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, kBadHex);
        EXPECT_EQ(calls[0].caption, "提示");
    }
}

TEST_P(CodePageTest, EmptyAndSpacesOnly) {
    EXPECT_FALSE(HexTextToBytes(nullptr, QString()));
    const auto spaces = HexTextToBytes(nullptr, QStringLiteral("    "));
    ASSERT_TRUE(spaces);
    EXPECT_EQ(spaces->size(), 0);
    EXPECT_EQ(spaces->data()[0], 0);
    // Neither converts a send box, neither shows a message.
    EXPECT_FALSE(ConvertSendText(nullptr, QString(), true));
    EXPECT_FALSE(ConvertSendText(nullptr, QString(), false));
    EXPECT_FALSE(ConvertSendText(nullptr, QStringLiteral("   "), false));
    EXPECT_TRUE(m_reporter.Calls().empty());
    // Spaces are text like any other on the way to hexadecimal.
    EXPECT_EQ(ConvertSendText(nullptr, QStringLiteral("  "), true), QStringLiteral("20 20 "));
}

TEST_P(CodePageTest, ZeroByteEndsTheText) {
    EXPECT_EQ(ConvertSendText(nullptr, QStringLiteral("41 00 42"), false), QStringLiteral("A"));
    const std::uint8_t bytes[] = {0x41, 0x00, 0x42};
    EXPECT_EQ(AnsiToWide(bytes, 3), QStringLiteral("A"));
    // Only zeros: converted, to an empty text.
    EXPECT_EQ(ConvertSendText(nullptr, QStringLiteral("00"), false), QString());
}

TEST_P(CodePageTest, BytesToHexTextFormat) {
    const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x7F};
    EXPECT_EQ(BytesToHexText(bytes, 4), QStringLiteral("00 0A FF 7F "));
    EXPECT_EQ(BytesToHexText(bytes, 0), QString());
}

TEST_P(CodePageTest, ChineseTextFollowsTheCodePage) {
    const QString text = QStringLiteral("中文");
    const ByteBuffer bytes = WideToAnsi(text);
    const Bytes expected =
        IsUtf8() ? Bytes{0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87} : Bytes{0xD6, 0xD0, 0xCE, 0xC4};
    EXPECT_EQ(bytes.ToVector(), expected);
    EXPECT_EQ(bytes.data()[bytes.size()], 0);
    EXPECT_EQ(AnsiToWide(bytes.data(), bytes.size()), text);
    const QString hex =
        IsUtf8() ? QStringLiteral("E4 B8 AD E6 96 87 ") : QStringLiteral("D6 D0 CE C4 ");
    EXPECT_EQ(ConvertSendText(nullptr, text, true), hex);
    EXPECT_EQ(ConvertSendText(nullptr, hex, false), text);
}

TEST_P(CodePageTest, MissingCharacterBecomesQuestionMark) {
    // Under CP936 every UTF-16 unit the page lacks becomes one '?', as the
    // Windows tables convert unit by unit: a character beyond the BMP is two.
    // A lone surrogate is no character at all, under either page.
    struct Case {
        const char* name;
        std::u16string text;
        Bytes utf8;
        Bytes cp936;
    };
    const Case cases[] = {
        // U+0E01 THAI CHARACTER KO KAI is not in CP936.
        {"BMP character", u"a\u0E01b", {'a', 0xE0, 0xB8, 0x81, 'b'}, {'a', '?', 'b'}},
        {"lone high surrogate", u"x\xD800y", {'x', '?', 'y'}, {'x', '?', 'y'}},
        {"lone low surrogate", u"x\xDC00y", {'x', '?', 'y'}, {'x', '?', 'y'}},
        {"high surrogate at the end", u"x\xD83D", {'x', '?'}, {'x', '?'}},
        {"character beyond the BMP",
         u"a\U0001F600b",
         {'a', 0xF0, 0x9F, 0x98, 0x80, 'b'},
         {'a', '?', '?', 'b'}},
        // iconv drops the tag characters U+E0000..U+E007F silently where the
        // page lacks them.
        {"tag character",
         u"a\U000E002Eb",
         {'a', 0xF3, 0xA0, 0x80, 0xAE, 'b'},
         {'a', '?', '?', 'b'}},
        // Found by the code page fuzzer: two lone high surrogates, then a tag.
        {"lone surrogates before a tag character",
         u"\xD9D2\xD8D7\U000E002E",
         {'?', '?', 0xF3, 0xA0, 0x80, 0xAE},
         {'?', '?', '?', '?'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text =
            QString::fromUtf16(c.text.data(), static_cast<qsizetype>(c.text.size()));
        const ByteBuffer bytes = WideToAnsi(text);
        EXPECT_EQ(bytes.ToVector(), IsUtf8() ? c.utf8 : c.cp936);
        EXPECT_EQ(bytes.data()[bytes.size()], 0);
    }
    if (!IsUtf8()) {
        EXPECT_EQ(ConvertSendText(nullptr, QStringLiteral("a\u0E01b"), true),
                  QStringLiteral("61 3F 62 "));
    }
}

TEST_P(CodePageTest, InvalidBytesDecodeToReplacement) {
    const std::uint8_t cut[] = {'A', IsUtf8() ? std::uint8_t{0xE4} : std::uint8_t{0xD6}};
    const QString text = AnsiToWide(cut, 2);
    ASSERT_EQ(text.size(), 2);
    EXPECT_EQ(text[0], QLatin1Char('A'));
    EXPECT_EQ(text[1].unicode(), IsUtf8() ? 0xFFFD : u'?');
}

TEST_P(CodePageTest, PrepareSendBytesByMode) {
    const QString text = QStringLiteral("UART Send Data Test.\r\n");
    const auto plain = PrepareSendBytes(nullptr, text, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 22); // no terminating zero counted
    const auto hex = PrepareSendBytes(nullptr, QStringLiteral("01 02 0304"), true);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->ToVector(), (Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(PrepareSendBytes(nullptr, QStringLiteral("zz"), true));
    EXPECT_EQ(m_reporter.Texts(), std::vector<std::string>{kBadHex});
    const auto spaces = PrepareSendBytes(nullptr, QStringLiteral(" "), true);
    ASSERT_TRUE(spaces);
    EXPECT_EQ(spaces->size(), 0);
}

INSTANTIATE_TEST_SUITE_P(AnsiCodePages, CodePageTest, ::testing::Values("UTF-8", "CP936"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param) == "UTF-8" ? "Utf8" : "Cp936";
                         });

} // namespace

// Started without a locale, the program would see plain ASCII and turn every
// other character into '?': it uses UTF-8 then. A real character set stays.
TEST(AnsiCodePage, PlainAsciiLocalesMeanUtf8) {
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    struct Case {
        const char* locale;
        const char* codePage;
    };
    const Case cases[] = {{"C", "UTF-8"}, {"POSIX", "UTF-8"}, {"C.UTF-8", "UTF-8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
        plat::SetAnsiCodePage({});
        EXPECT_EQ(plat::AnsiCodePage(), c.codePage);
        EXPECT_EQ(WideToAnsi(QString::fromUtf16(u"A\u4E2D\u00A0")).ToVector(),
                  (Bytes{0x41, 0xE4, 0xB8, 0xAD, 0xC2, 0xA0}));
        const Bytes bytes{0xE4, 0xB8, 0xAD};
        EXPECT_EQ(AnsiToWide(bytes.data(), 3), QString::fromUtf16(u"\u4E2D"));
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    plat::SetAnsiCodePage({});
}

// Bytes that decode to a UTF-16 byte order mark (U+FEFF, or U+FFFE that
// reads as one swapped) are text like any other: kept, and through the send
// box to hexadecimal and back unchanged.
TEST(Utf8Text, ByteOrderMarksAreKeptAsCharacters) {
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
        const auto hex = ConvertSendText(nullptr, text, true);
        ASSERT_TRUE(hex);
        EXPECT_EQ(ConvertSendText(nullptr, *hex, false), text);
    }
    plat::SetAnsiCodePage({});
}
