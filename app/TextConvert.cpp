// SPDX-License-Identifier: MIT
#include "TextConvert.h"

#include "platform/CodePage.h"
#include "platform/Dialog.h"
#include "platform/ReceiveLog.h"

namespace {

// Borrows the string's UTF-16 units without copying. The view is valid only while the text lives
// unchanged.
std::u16string_view View(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, space included. Callers
// test for space separately.
int HexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

} // namespace

ByteBuffer WideToAnsi(const QString& text) {
    // The text ends at its first zero character, as a terminated string would.
    std::u16string_view view = View(text);
    if (auto zero = view.find(u'\0'); zero != std::u16string_view::npos) {
        view = view.substr(0, zero);
    }
    const std::string bytes = plat::WideToAnsiBytes(view);
    return ByteBuffer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

QString AnsiToWide(const std::uint8_t* bytes, int count) {
    // Null bytes or a count of zero or less yields empty text.
    if (!bytes || count <= 0) {
        return {};
    }
    const std::u16string wide = plat::AnsiBytesToWide(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)));
    // A zero byte ends the text: what follows it is dropped.
    std::size_t length = wide.find(u'\0');
    if (length == std::u16string::npos) {
        length = wide.size();
    }
    // A plain copy: QString::fromUtf16 would take a leading U+FEFF or U+FFFE
    // for a byte order mark, dropping the one and byte-swapping the text
    // after the other.
    return QString(reinterpret_cast<const QChar*>(wide.data()), static_cast<qsizetype>(length));
}

// The whole text is checked before any parsing, so a bad character anywhere gives the message and
// no bytes. Parsing then takes digit pairs, skipping spaces. For example, "4142 7 A" gives 41 42
// 07 0A. For "123", the pair "12" gives 0x12, then "3" at the end stands alone as 0x03.
std::optional<ByteBuffer> HexTextToBytes(const plat::Dialog* owner, const QString& text) {
    const qsizetype length = text.size();
    if (length == 0) {
        return std::nullopt;
    }
    for (QChar c : text) {
        if (c != QLatin1Char(' ') && HexValue(c) < 0) {
            plat::ShowMessage(owner, "有非十六进制数值的字符出现", kNoticeCaption);
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> bytes;
    // Each byte uses at least two characters, except possibly the last, so length/2 + 1 bounds the
    // result.
    bytes.reserve(static_cast<std::size_t>(length / 2 + 1));
    qsizetype i = 0;
    while (i < length) {
        if (text[i] == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        const int high = HexValue(text[i]);
        if (i + 1 == length || text[i + 1] == QLatin1Char(' ')) {
            // A digit standing alone is a byte of its own value.
            bytes.push_back(static_cast<std::uint8_t>(high));
            ++i;
            continue;
        }
        const int low = HexValue(text[i + 1]);
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return ByteBuffer(std::move(bytes));
}

// Writes three characters per byte: two uppercase digits and a space, the space also after the
// last byte. For example, {0x0A, 0xFF} gives "0A FF ". Null bytes or a count of zero or less gives
// empty text.
QString BytesToHexText(const std::uint8_t* bytes, int count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString text;
    if (!bytes || count <= 0) {
        return text;
    }
    // The text is sized once and filled in place. The qsizetype cast keeps count*3 from
    // overflowing int.
    text.resize(static_cast<qsizetype>(count) * 3);
    QChar* out = text.data();
    for (int i = 0; i < count; ++i) {
        *out++ = QLatin1Char(kDigits[bytes[i] >> 4]);
        *out++ = QLatin1Char(kDigits[bytes[i] & 0x0F]);
        *out++ = QLatin1Char(' ');
    }
    return text;
}

// Checked, the text's ANSI bytes are shown as hex. Unchecked, hex is parsed and decoded in the
// ANSI code page. Spaces-only text parses to zero bytes and is reported as not converted, with no
// message.
std::optional<QString> ConvertSendText(const plat::Dialog* owner, const QString& text, bool toHex) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (toHex) {
        const ByteBuffer bytes = WideToAnsi(text);
        return BytesToHexText(bytes.data(), bytes.size());
    }
    const auto bytes = HexTextToBytes(owner, text);
    if (!bytes || bytes->size() == 0) {
        return std::nullopt;
    }
    return AnsiToWide(bytes->data(), bytes->size());
}

// In hex mode, empty text or a bad character gives nullopt. In text mode a buffer always comes
// back, though it may hold no bytes.
std::optional<ByteBuffer> PrepareSendBytes(const plat::Dialog* owner, const QString& text,
                                           bool hexMode) {
    if (hexMode) {
        return HexTextToBytes(owner, text);
    }
    return WideToAnsi(text);
}

void AppendToLog(plat::ReceiveLog& log, const QString& text, bool hexDisplay) {
    // Text display may wrap at any character.
    log.Append(text, hexDisplay ? plat::Wrap::BetweenBytes : plat::Wrap::AnyCharacter);
}
