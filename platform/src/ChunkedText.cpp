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
        if (m_chunks.empty() || m_chunks.back().size >= kChunkSize) {
            m_chunks.emplace_back();
            m_chunkStarts.push_back(m_length);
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
    std::vector<std::size_t>().swap(m_chunkStarts);
    m_length = 0;
}

std::size_t ChunkedText::Locate(std::size_t position) const {
    const auto it = std::upper_bound(m_chunkStarts.begin(), m_chunkStarts.end(), position);
    return static_cast<std::size_t>(it - m_chunkStarts.begin()) - 1;
}

ChunkedText::Chunk ChunkedText::MakeChunk(QStringView text) {
    Chunk chunk;
    chunk.size = static_cast<std::size_t>(text.size());
    chunk.isWide = !FitsLatin1(text);
    if (chunk.isWide) {
        chunk.wide = text.toString();
    } else {
        chunk.latin1 = text.toLatin1();
    }
    return chunk;
}

void ChunkedText::Replace(std::size_t start, std::size_t end, QStringView text) {
    end = std::min(end, m_length);
    start = std::min(start, end);
    if (start == m_length) {
        Append(text);
        return;
    }
    // The chunks that hold [start, end), rebuilt from their text around the edit.
    const std::size_t first = Locate(start);
    const std::size_t last = end > start ? Locate(end - 1) : first;
    const std::size_t from = m_chunkStarts[first];
    const std::size_t to = m_chunkStarts[last] + m_chunks[last].size;
    QString merged = Mid(from, start - from);
    merged.append(text);
    merged.append(Mid(end, to - end));
    std::vector<Chunk> pieces;
    for (qsizetype at = 0; at < merged.size(); at += static_cast<qsizetype>(kChunkSize)) {
        pieces.push_back(
            MakeChunk(QStringView(merged).mid(at, static_cast<qsizetype>(kChunkSize))));
    }
    m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                   m_chunks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    m_chunks.insert(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                    std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    m_length = m_length - (end - start) + static_cast<std::size_t>(text.size());
    m_chunkStarts.resize(m_chunks.size());
    std::size_t offset = from;
    for (std::size_t i = first; i < m_chunks.size(); ++i) {
        m_chunkStarts[i] = offset;
        offset += m_chunks[i].size;
    }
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
    const std::size_t index = Locate(position);
    const Chunk& chunk = m_chunks[index];
    const auto within = static_cast<qsizetype>(position - m_chunkStarts[index]);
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
        const std::size_t index = Locate(position);
        const Chunk& chunk = m_chunks[index];
        const std::size_t within = position - m_chunkStarts[index];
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

void DisplayLineIndex::Replace(const ChunkedText& text, std::size_t start, std::size_t removed,
                               std::size_t inserted) {
    // A character at the start of a line may fit on the line before once it
    // changes, so the layout starts again one line earlier.
    const std::size_t firstLine = LineOf(start) > 0 ? LineOf(start) - 1 : 0;
    const std::uint64_t from = m_starts.At(firstLine);
    const double oldX = m_x;
    const bool oldAfterCr = m_afterCr;
    const auto delta = static_cast<std::int64_t>(inserted) - static_cast<std::int64_t>(removed);
    // Lines from `from` on are laid out again into a fresh list of starts,
    // until one meets an old start (moved by delta) beyond the edit; from
    // there on the text and so the lines are the old ones.
    LineStarts old;
    std::swap(old, m_starts);
    m_starts.SetLast(from);
    m_x = 0;
    m_afterCr = from > 0 && text.At(from - 1) == u'\r';
    const std::size_t editEnd = start + inserted;
    std::size_t oldAt = old.FirstAfter(start + removed);
    std::size_t metNew = 0;
    bool met = false;
    for (std::size_t position = from; position < text.Length() && !met;) {
        const std::size_t count = std::min(ChunkedText::kChunkSize, text.Length() - position);
        const std::size_t before = m_starts.Size();
        Append(text.Mid(position, count), position);
        for (std::size_t line = before; line < m_starts.Size() && !met; ++line) {
            const std::uint64_t at = m_starts.At(line);
            while (oldAt < old.Size() && static_cast<std::int64_t>(old.At(oldAt)) + delta <
                                             static_cast<std::int64_t>(at)) {
                ++oldAt;
            }
            if (at > editEnd && oldAt < old.Size() &&
                static_cast<std::int64_t>(old.At(oldAt)) + delta == static_cast<std::int64_t>(at)) {
                met = true;
                metNew = line;
            }
        }
        position += count;
    }
    std::vector<std::uint64_t> fresh;
    const std::size_t freshCount = met ? metNew : m_starts.Size();
    fresh.reserve(freshCount);
    for (std::size_t line = 0; line < freshCount; ++line) {
        fresh.push_back(m_starts.At(line));
    }
    std::swap(old, m_starts);
    if (met) {
        m_starts.Splice(firstLine, oldAt - firstLine, fresh, delta);
        m_x = oldX;
        m_afterCr = oldAfterCr;
    } else {
        m_starts.Splice(firstLine, m_starts.Size() - firstLine, fresh, 0);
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
    if (m_blocks.empty() || m_blocks.back().offsets.size() >= kBlockLines ||
        start - m_blocks.back().base > UINT32_MAX) {
        m_blocks.push_back({m_size, start, {}});
        m_blocks.back().offsets.reserve(kBlockLines);
    }
    m_blocks.back().offsets.push_back(static_cast<std::uint32_t>(start - m_blocks.back().base));
    ++m_size;
}

void LineStarts::SetLast(std::uint64_t start) {
    Block& last = m_blocks.back();
    if (start >= last.base && start - last.base <= UINT32_MAX) {
        last.offsets.back() = static_cast<std::uint32_t>(start - last.base);
        return;
    }
    last.offsets.pop_back();
    --m_size;
    if (last.offsets.empty()) {
        m_blocks.pop_back();
    }
    Push(start);
}

std::size_t LineStarts::BlockOf(std::size_t line) const {
    const auto it = std::upper_bound(m_blocks.begin(), m_blocks.end(), line,
                                     [](std::size_t l, const Block& b) { return l < b.firstLine; });
    return static_cast<std::size_t>(it - m_blocks.begin()) - 1;
}

std::uint64_t LineStarts::At(std::size_t line) const {
    const Block& block = m_blocks[BlockOf(line)];
    return block.base + block.offsets[line - block.firstLine];
}

std::size_t LineStarts::FirstAfter(std::uint64_t position) const {
    std::size_t low = 0;
    std::size_t high = m_size;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (At(middle) <= position) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void LineStarts::AddBlocks(std::vector<Block>& out, const std::vector<std::uint64_t>& starts) {
    for (const std::uint64_t start : starts) {
        if (out.empty() || out.back().offsets.size() >= kBlockLines ||
            start - out.back().base > UINT32_MAX) {
            out.push_back({0, start, {}});
        }
        out.back().offsets.push_back(static_cast<std::uint32_t>(start - out.back().base));
    }
}

void LineStarts::Splice(std::size_t line, std::size_t count,
                        const std::vector<std::uint64_t>& starts, std::int64_t delta) {
    // The blocks that hold the replaced lines are rebuilt from their lines
    // around the change; later blocks only move.
    const std::size_t first = BlockOf(line);
    const std::size_t last = count > 0 ? BlockOf(line + count - 1) : first;
    std::vector<std::uint64_t> lines;
    for (std::size_t l = m_blocks[first].firstLine; l < line; ++l) {
        lines.push_back(At(l));
    }
    lines.insert(lines.end(), starts.begin(), starts.end());
    const std::size_t lastEnd = m_blocks[last].firstLine + m_blocks[last].offsets.size();
    for (std::size_t l = line + count; l < lastEnd; ++l) {
        lines.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(At(l)) + delta));
    }
    std::vector<Block> rebuilt;
    AddBlocks(rebuilt, lines);
    for (Block& block : rebuilt) {
        block.offsets.shrink_to_fit();
    }
    for (std::size_t b = last + 1; b < m_blocks.size(); ++b) {
        m_blocks[b].base =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(m_blocks[b].base) + delta);
    }
    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(first),
                   m_blocks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(first),
                    std::make_move_iterator(rebuilt.begin()),
                    std::make_move_iterator(rebuilt.end()));
    std::size_t firstLine =
        first > 0 ? m_blocks[first - 1].firstLine + m_blocks[first - 1].offsets.size() : 0;
    for (std::size_t b = first; b < m_blocks.size(); ++b) {
        m_blocks[b].firstLine = firstLine;
        firstLine += m_blocks[b].offsets.size();
    }
    m_size = firstLine;
    if (m_blocks.empty()) {
        Push(0);
    }
}

void LineStarts::Clear() {
    std::vector<Block>().swap(m_blocks);
    m_size = 0;
    Push(0);
}

} // namespace plat
