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

int DisplayLineIndex::CellWidth(char16_t c) {
    if (c < 0x1100)
        return 1;
    if (c >= 0xDC00 && c <= 0xDFFF)
        return 0; // low surrogate: counted with its high half
    if ((c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6))
        return 2;
    return 1;
}

void DisplayLineIndex::Append(QStringView text, std::size_t offset) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const std::uint64_t position = offset + static_cast<std::size_t>(i);
        if (c == u'\n') {
            if (!m_afterCr)
                m_starts.push_back(position + 1);
            else
                m_starts.back() = position + 1; // "\r\n" is one break
            m_cells = 0;
            m_afterCr = false;
            continue;
        }
        if (c == u'\r') {
            m_starts.push_back(position + 1);
            m_cells = 0;
            m_afterCr = true;
            continue;
        }
        m_afterCr = false;
        const int width = CellWidth(c);
        if (width > 0 && m_cells > 0 && m_cells + width > m_columns) {
            m_starts.push_back(position);
            m_cells = 0;
        }
        m_cells += width;
    }
}

void DisplayLineIndex::Clear() {
    m_starts.assign(1, 0);
    m_cells = 0;
    m_afterCr = false;
}

void DisplayLineIndex::Reset(int columns) {
    m_columns = columns < 1 ? 1 : columns;
    Clear();
}

std::size_t DisplayLineIndex::LineOf(std::size_t position) const {
    auto it = std::upper_bound(m_starts.begin(), m_starts.end(), position);
    return static_cast<std::size_t>(it - m_starts.begin()) - 1;
}

} // namespace plat
