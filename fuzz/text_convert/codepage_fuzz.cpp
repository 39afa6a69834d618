// SPDX-License-Identifier: MIT
// The ANSI code page conversions under UTF-8 and CP936, with any bytes and
// any UTF-16 (lone surrogates, zeros, characters the page lacks).
// Input byte 0: bit 0 picks CP936 over UTF-8; the rest is used both as bytes
// for AnsiToWide and as UTF-16 for WideToAnsi.
#include "TextConvert.h"
#include "text_fuzz_support.h"

#include <QByteArray>

#include <cstring>

namespace {

bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// What UTF-8 must give: every character as is, a lone surrogate as '?'.
QByteArray Utf8WithQuestionMarks(const QString& text) {
    QString clean;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1].unicode())) {
            clean.append(text[i]);
            clean.append(text[i + 1]);
            ++i;
        } else if (IsHigh(c) || IsLow(c)) {
            clean.append(QLatin1Char('?'));
        } else {
            clean.append(text[i]);
        }
    }
    return clean.toUtf8();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool cp936 = fuzzsupport::UseCodePage((data[0] & 1) != 0);
    const std::uint8_t* bytes = data + 1;
    const int count = static_cast<int>(size - 1);

    // Bytes to text: ends at the first zero byte, never more characters
    // than bytes.
    const QString text = AnsiToWide(bytes, count);
    FUZZ_CHECK(!text.contains(QChar(0)));
    const void* zero = std::memchr(bytes, 0, static_cast<std::size_t>(count));
    const int used =
        zero ? static_cast<int>(static_cast<const std::uint8_t*>(zero) - bytes) : count;
    FUZZ_CHECK(text.size() <= used);
    // What follows the zero byte is dropped, whatever it is. (Up to the zero
    // byte itself: an ill-formed sequence that a zero byte ends reads as one
    // replacement per byte, one cut off by the end of the input as one in
    // all, so the zero byte belongs to the comparison.)
    if (zero != nullptr) {
        FUZZ_CHECK(text == AnsiToWide(bytes, used + 1));
    }
    if (!cp936) {
        // Valid UTF-8 reads exactly as Qt reads it.
        const QByteArray prefix(reinterpret_cast<const char*>(bytes), used);
        const QString viaQt = QString::fromUtf8(prefix);
        if (viaQt.toUtf8() == prefix)
            FUZZ_CHECK(text == viaQt);
    }

    // Text to bytes: one zero byte after them, none among them, every
    // character kept or replaced by '?'.
    const QString wide = fuzzsupport::Utf16(bytes, static_cast<std::size_t>(count));
    const ByteBuffer ansi = WideToAnsi(wide);
    FUZZ_CHECK(ansi.data()[ansi.size()] == 0);
    FUZZ_CHECK(std::memchr(ansi.data(), 0, static_cast<std::size_t>(ansi.size())) == nullptr);
    const qsizetype end = wide.indexOf(QChar(0));
    const QString upToZero = end < 0 ? wide : wide.left(end);
    if (!cp936) {
        const QByteArray expected = Utf8WithQuestionMarks(upToZero);
        FUZZ_CHECK(ansi.size() == expected.size() &&
                   std::memcmp(ansi.data(), expected.constData(), expected.size()) == 0);
    } else {
        // CP936 holds nothing beyond the BMP: each unit comes back itself or
        // as '?', a character beyond the BMP as two.
        const QString after = AnsiToWide(ansi.data(), ansi.size());
        FUZZ_CHECK(upToZero.size() == after.size());
        for (qsizetype i = 0; i < after.size(); ++i)
            FUZZ_CHECK(after[i] == upToZero[i] || after[i] == QLatin1Char('?'));
    }
    return 0;
}
