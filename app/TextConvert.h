// SPDX-License-Identifier: MIT
// Text and hexadecimal rules shared by both panels: wide text <-> bytes in
// the ANSI code page, the hexadecimal form "%02X " per byte and its tolerant
// parser, the send box conversion and appending to a receive log.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The caption of the program's notices.
inline constexpr char kNoticeCaption[] = "提示";

namespace plat {
class Dialog;
class ReceiveLog;
} // namespace plat

// Bytes owned by the caller, always followed by one zero byte that size()
// does not count (so the data can also be read as a C string).
class ByteBuffer {
public:
    ByteBuffer() : m_bytes(1, 0) {}
    explicit ByteBuffer(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {
        m_bytes.push_back(0);
    }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::uint8_t* data() { return m_bytes.data(); }
    int size() const { return static_cast<int>(m_bytes.size() - 1); }
    bool empty() const { return size() == 0; }
    std::vector<std::uint8_t> ToVector() const { return {m_bytes.begin(), m_bytes.end() - 1}; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The text's bytes in the ANSI code page, without the terminating zero.
ByteBuffer WideToAnsi(const QString& text);
// Bytes in the ANSI code page to text; a zero byte ends the text.
QString AnsiToWide(const std::uint8_t* bytes, int count);
// Parses hexadecimal text. Empty text: no buffer, no message. A character
// other than 0-9, a-f, A-F or space: the message "有非十六进制数值的字符出现"
// captioned kNoticeCaption, owned by `owner`, and no buffer. Spaces only: a buffer
// with count 0.
std::optional<ByteBuffer> HexTextToBytes(const plat::Dialog* owner, const QString& text);
// "%02X " per byte.
QString BytesToHexText(const std::uint8_t* bytes, int count);
// A send box's text converted to hexadecimal (toHex) or back; nullopt when
// not converted (empty text, bad character, or nothing parsed).
std::optional<QString> ConvertSendText(const plat::Dialog* owner, const QString& text, bool toHex);
// The bytes to send from a non-empty send box.
std::optional<ByteBuffer> PrepareSendBytes(const plat::Dialog* owner, const QString& text,
                                           bool hexMode);
// Appends at the end of the log whatever the caret, view scrolled to the
// bottom, not undoable. Text in hexadecimal display (`hexDisplay`) wraps
// only between bytes.
void AppendToLog(plat::ReceiveLog& log, const QString& text, bool hexDisplay);
