// SPDX-License-Identifier: MIT
#include "platform/ChunkedText.h"

#include <algorithm>

namespace plat {

namespace {

bool FitsLatin1(QStringView text) {
    for (const QChar c : text) {
        if (c.unicode() > 0xFF) {
            return false;
        }
    }
    return true;
}

} // namespace

void ChunkedText::Append(QStringView text) {
    while (!text.isEmpty()) {
        if (m_chunks.empty() || m_chunks.back().size == kChunkSize) {
            m_chunks.emplace_back();
        }
        Chunk& last = m_chunks.back();
        const auto take = static_cast<qsizetype>(
            std::min(kChunkSize - last.size, static_cast<std::size_t>(text.size())));
        const QStringView piece = text.left(take);
        if (!last.isWide && !FitsLatin1(piece)) {
            // The first character beyond Latin-1 turns the chunk to UTF-16.
            last.wide = QString::fromLatin1(last.latin1);
            last.wide.reserve(static_cast<qsizetype>(kChunkSize));
            last.latin1 = QByteArray();
            last.isWide = true;
        }
        if (last.isWide) {
            last.wide.append(piece);
        } else {
            if (last.latin1.capacity() == 0) {
                last.latin1.reserve(static_cast<qsizetype>(kChunkSize));
            }
            last.latin1.append(piece.toLatin1());
        }
        last.size += static_cast<std::size_t>(take);
        m_length += static_cast<std::size_t>(take);
        text = text.mid(take);
    }
}

void ChunkedText::Clear() {
    std::vector<Chunk>().swap(m_chunks);
    m_length = 0;
}

std::size_t ChunkedText::MemoryBytes() const {
    std::size_t bytes = m_chunks.capacity() * sizeof(Chunk);
    for (const Chunk& chunk : m_chunks) {
        bytes += static_cast<std::size_t>(chunk.latin1.capacity()) +
                 2 * static_cast<std::size_t>(chunk.wide.capacity());
    }
    return bytes;
}

char16_t ChunkedText::At(std::size_t position) const {
    if (position >= m_length) {
        return 0;
    }
    const Chunk& chunk = m_chunks[position / kChunkSize];
    const auto within = static_cast<qsizetype>(position % kChunkSize);
    return chunk.isWide
               ? chunk.wide.at(within).unicode()
               : static_cast<char16_t>(static_cast<unsigned char>(chunk.latin1.at(within)));
}

QString ChunkedText::Mid(std::size_t position, std::size_t count) const {
    QString out;
    if (position >= m_length) {
        return out;
    }
    count = std::min(count, m_length - position);
    out.reserve(static_cast<qsizetype>(count));
    while (count > 0) {
        const Chunk& chunk = m_chunks[position / kChunkSize];
        const std::size_t within = position % kChunkSize;
        const std::size_t take = std::min(count, chunk.size - within);
        if (chunk.isWide) {
            out.append(QStringView(chunk.wide)
                           .mid(static_cast<qsizetype>(within), static_cast<qsizetype>(take)));
        } else {
            out.append(
                QLatin1StringView(chunk.latin1.constData() + within, static_cast<qsizetype>(take)));
        }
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
    return static_cast<double>(known);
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
                m_starts.Push(position + 1);
            } else {
                m_starts.SetLast(position + 1); // "\r\n" is one break
            }
            m_x = 0;
            m_afterCr = false;
            continue;
        }
        if (c == u'\r') {
            m_starts.Push(position + 1);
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
            m_starts.Push(position);
            m_x = 0;
        }
        m_x += advance;
    }
}

void DisplayLineIndex::Clear() {
    m_starts.Clear();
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
    // The last line that starts at or before `position`.
    std::size_t low = 0;
    std::size_t high = m_starts.Size();
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        if (m_starts.At(middle) <= position) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

void LineStarts::Push(std::uint64_t start) {
    if (m_blocks.empty() || m_offsets.size() - m_blocks.back().firstLine >= kBlockLines ||
        start - m_blocks.back().base > UINT32_MAX) {
        m_blocks.push_back({m_offsets.size(), start});
    }
    m_offsets.push_back(static_cast<std::uint32_t>(start - m_blocks.back().base));
}

void LineStarts::SetLast(std::uint64_t start) {
    m_offsets.pop_back();
    if (m_blocks.back().firstLine == m_offsets.size()) {
        m_blocks.pop_back();
    }
    Push(start);
}

std::uint64_t LineStarts::At(std::size_t line) const {
    // Blocks are kBlockLines long unless an offset would not fit in 32 bits.
    std::size_t block = std::min(line / kBlockLines, m_blocks.size() - 1);
    while (m_blocks[block].firstLine > line) {
        --block;
    }
    while (block + 1 < m_blocks.size() && m_blocks[block + 1].firstLine <= line) {
        ++block;
    }
    return m_blocks[block].base + m_offsets[line];
}

void LineStarts::Clear() {
    std::deque<std::uint32_t>().swap(m_offsets);
    std::vector<Block>().swap(m_blocks);
    Push(0);
}

} // namespace plat
