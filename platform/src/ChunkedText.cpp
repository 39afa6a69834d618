// SPDX-License-Identifier: MIT
#include "platform/ChunkedText.h"

#include <algorithm>

namespace plat {

void ChunkedText::Append(QStringView text) {
    while (!text.isEmpty()) {
        if (m_chunks.empty() || static_cast<std::size_t>(m_chunks.back().size()) == kChunkSize) {
            m_chunks.emplace_back();
            m_chunks.back().reserve(static_cast<qsizetype>(kChunkSize));
        }
        QString& last = m_chunks.back();
        const auto room = static_cast<qsizetype>(kChunkSize) - last.size();
        const auto take = std::min(room, text.size());
        last.append(text.left(take));
        text = text.mid(take);
        m_length += static_cast<std::size_t>(take);
    }
}

void ChunkedText::Clear() {
    m_chunks.clear();
    m_length = 0;
}

char16_t ChunkedText::At(std::size_t position) const {
    if (position >= m_length)
        return 0;
    return m_chunks[position / kChunkSize]
        .at(static_cast<qsizetype>(position % kChunkSize))
        .unicode();
}

QString ChunkedText::Mid(std::size_t position, std::size_t count) const {
    QString out;
    if (position >= m_length)
        return out;
    count = std::min(count, m_length - position);
    out.reserve(static_cast<qsizetype>(count));
    while (count > 0) {
        const QString& chunk = m_chunks[position / kChunkSize];
        const std::size_t within = position % kChunkSize;
        const std::size_t take = std::min(count, static_cast<std::size_t>(chunk.size()) - within);
        out.append(
            QStringView(chunk).mid(static_cast<qsizetype>(within), static_cast<qsizetype>(take)));
        position += take;
        count -= take;
    }
    return out;
}

DisplayLineIndex::DisplayLineIndex(int columns) {
    Reset(columns);
}

int DisplayLineIndex::CellWidth(char16_t c) {
    if (c < 0x1100) {
        return 1;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        return 0; // low surrogate: counted with its high half
    }
    if ((c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6)) {
        return 2;
    }
    return 1;
}

double DisplayLineIndex::Advance(char32_t c) const {
    if (c >= m_advances.size()) {
        return m_measure(c);
    }
    float& known = m_advances[c];
    if (known < 0) {
        known = static_cast<float>(m_measure(c));
    }
    return known;
}

double DisplayLineIndex::TextAdvance(QStringView text) const {
    double x = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            x += Advance(QChar::surrogateToUcs4(c, text[i + 1].unicode()));
            ++i;
        } else if (!QChar::isLowSurrogate(c)) {
            x += Advance(c);
        }
    }
    return x;
}

void DisplayLineIndex::Append(QStringView text, std::size_t offset) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const std::uint64_t position = offset + static_cast<std::size_t>(i);
        if (c == u'\n') {
            if (!m_afterCr) {
                m_starts.push_back(position + 1);
            } else {
                m_starts.back() = position + 1; // "\r\n" is one break
            }
            m_x = 0;
            m_afterCr = false;
            continue;
        }
        if (c == u'\r') {
            m_starts.push_back(position + 1);
            m_x = 0;
            m_afterCr = true;
            continue;
        }
        m_afterCr = false;
        if (QChar::isLowSurrogate(c)) {
            continue; // measured with its high half
        }
        double advance = 0;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            advance = Advance(QChar::surrogateToUcs4(c, text[i + 1].unicode()));
        } else {
            advance = Advance(c);
        }
        // A small tolerance: sums of fractional advances must not wrap a
        // line that fits exactly.
        if (m_x > 0 && m_x + advance > m_width + 1e-3) {
            m_starts.push_back(position);
            m_x = 0;
        }
        m_x += advance;
    }
}

void DisplayLineIndex::Clear() {
    m_starts.assign(1, 0);
    m_x = 0;
    m_afterCr = false;
}

void DisplayLineIndex::Reset(int columns) {
    Reset(columns < 1 ? 1 : columns, [](char32_t c) {
        return c > 0xFFFF ? 1.0 : static_cast<double>(CellWidth(static_cast<char16_t>(c)));
    });
}

void DisplayLineIndex::Reset(double width, Measure measure) {
    m_width = width;
    m_measure = std::move(measure);
    m_advances.assign(0x10000, -1.0F);
    Clear();
}

std::size_t DisplayLineIndex::LineOf(std::size_t position) const {
    auto it = std::upper_bound(m_starts.begin(), m_starts.end(), position);
    return static_cast<std::size_t>(it - m_starts.begin()) - 1;
}

} // namespace plat
