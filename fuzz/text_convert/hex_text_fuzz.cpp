// SPDX-License-Identifier: MIT
// The tolerant hexadecimal parser and the send box conversion, against a
// model of the tokenising rule written separately from the parser.
// Input byte 0: bit 0 picks CP936 over UTF-8; bit 1 maps each later byte
// onto the characters a hexadecimal send box holds (mostly digits and
// spaces, now and then a character that is not allowed), otherwise the rest
// is raw UTF-16.
#include "TextConvert.h"
#include "platform/MessageReporter.h"
#include "text_fuzz_support.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kBadHex = "有非十六进制数值的字符出现";

int DigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Splits the text at spaces; each run of digits yields its pairs from the
// left and, when odd, a last lone digit.
std::optional<Bytes> Model(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() != u' ' && DigitValue(c.unicode()) < 0)
            return std::nullopt;
    }
    Bytes out;
    for (const QString& run : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        qsizetype i = 0;
        for (; i + 1 < run.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(DigitValue(run[i].unicode()) * 16 +
                                                    DigitValue(run[i + 1].unicode())));
        if (i < run.size())
            out.push_back(static_cast<std::uint8_t>(DigitValue(run[i].unicode())));
    }
    return out;
}

QString HexAlphabet(const std::uint8_t* data, std::size_t size) {
    static const char16_t kChars[] = u"0123456789abcdefABCDEF          ";
    static const char16_t kBad[] = {u'g', u'x', u'\t', u'\r', u'\n', u'\0', 0xFF10, 0x4E2D, 0xD800};
    constexpr std::size_t kCount = sizeof(kChars) / sizeof(kChars[0]) - 1;
    QString text;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b >= 0xF7)
            text.append(QChar(kBad[b - 0xF7]));
        else
            text.append(QChar(kChars[b % kCount]));
    }
    return text;
}

bool HasLoneSurrogateOrZero(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == 0)
            return true;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1].unicode() >= 0xDC00 &&
                text[i + 1].unicode() <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool cp936 = fuzzsupport::UseCodePage((data[0] & 1) != 0);
    const QString text = (data[0] & 2) != 0 ? HexAlphabet(data + 1, size - 1)
                                            : fuzzsupport::Utf16(data + 1, size - 1);

    static plat::RecordingReporter reporter;
    static plat::ScopedReporter scoped(reporter);
    reporter.Clear();

    // The parser agrees with the model; a refusal shows exactly one box.
    const std::optional<Bytes> expected = Model(text);
    const std::optional<ByteBuffer> parsed = HexTextToBytes(nullptr, text);
    if (text.isEmpty()) {
        FUZZ_CHECK(!parsed);
        FUZZ_CHECK(reporter.Calls().empty());
    } else if (!expected) {
        FUZZ_CHECK(!parsed);
        const auto calls = reporter.Calls();
        FUZZ_CHECK(calls.size() == 1);
        FUZZ_CHECK(calls[0].text == kBadHex && calls[0].caption == "提示");
    } else {
        FUZZ_CHECK(parsed);
        FUZZ_CHECK(parsed->ToVector() == *expected);
        FUZZ_CHECK(parsed->data()[parsed->size()] == 0);
        FUZZ_CHECK(parsed->size() <= text.size());
        FUZZ_CHECK(reporter.Calls().empty());
        // The canonical form reads back to the same bytes.
        const QString canonical = BytesToHexText(parsed->data(), parsed->size());
        FUZZ_CHECK(canonical.size() == 3 * parsed->size());
        const auto again = HexTextToBytes(nullptr, canonical);
        FUZZ_CHECK(parsed->size() == 0 ? !again : again && again->ToVector() == *expected);
    }

    // Back to plain text: converted exactly when something was parsed, into
    // what those bytes say in the code page, never past a zero byte.
    reporter.Clear();
    const std::optional<QString> plain = ConvertSendText(nullptr, text, false);
    const bool parsedSomething = expected && !expected->empty();
    FUZZ_CHECK(plain.has_value() == parsedSomething);
    if (plain) {
        FUZZ_CHECK(*plain == AnsiToWide(expected->data(), static_cast<int>(expected->size())));
        FUZZ_CHECK(!plain->contains(QChar(0)));
    }
    FUZZ_CHECK(reporter.Calls().size() == (!text.isEmpty() && !expected ? 1u : 0u));

    // To hexadecimal: the code page bytes of the text, "%02X " each; the
    // way back restores the text when the code page can hold it.
    reporter.Clear();
    const std::optional<QString> hex = ConvertSendText(nullptr, text, true);
    FUZZ_CHECK(hex.has_value() == !text.isEmpty());
    if (hex) {
        const ByteBuffer bytes = WideToAnsi(text);
        FUZZ_CHECK(*hex == BytesToHexText(bytes.data(), bytes.size()));
        const std::optional<QString> back = ConvertSendText(nullptr, *hex, false);
        FUZZ_CHECK(back.has_value() == (bytes.size() > 0));
        if (!cp936 && !HasLoneSurrogateOrZero(text))
            FUZZ_CHECK(back && *back == text);
    }
    FUZZ_CHECK(reporter.Calls().empty());
    return 0;
}
