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

// A small tolerance: sums of fractional advances must not wrap a line that
// fits exactly.
constexpr double kWrapTolerance = 1e-3;
// Characters laid out again at a time while looking for where the old lines
// resume.
constexpr std::size_t kRelayStep = 4096;
// A run whose characters are narrower than this share of the width is laid
// out as usual (its lines would be too long to be worth counting).
constexpr double kMaxRunColumns = 1e5;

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
            MarkPresent(last, last.size);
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
        MarkPresent(chunk, 0);
    }
    return chunk;
}

void ChunkedText::MarkPresent(Chunk& chunk, std::size_t from) {
    // Raw bytes and one store a character: this runs on every append.
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.latin1.constData());
    bool* present = chunk.present.data();
    const auto size = static_cast<std::size_t>(chunk.latin1.size());
    for (std::size_t i = from; i < size; ++i) {
        present[bytes[i]] = true;
    }
}

std::size_t ChunkedText::FirstNotIn(std::size_t position, const Latin1Set& allowed) const {
    if (position >= m_length) {
        return m_length;
    }
    for (std::size_t index = Locate(position); index < m_chunks.size(); ++index) {
        const Chunk& chunk = m_chunks[index];
        bool whole = !chunk.isWide;
        for (std::size_t c = 0; c < allowed.size() && whole; ++c) {
            whole = allowed[c] || !chunk.present[c];
        }
        const std::size_t chunkStart = m_chunkStarts[index];
        if (whole) {
            position = chunkStart + chunk.size;
            continue;
        }
        for (std::size_t at = std::max(position, chunkStart) - chunkStart; at < chunk.size; ++at) {
            const char16_t c =
                chunk.isWide
                    ? chunk.wide.at(static_cast<qsizetype>(at)).unicode()
                    : static_cast<unsigned char>(chunk.latin1.at(static_cast<qsizetype>(at)));
            if (c >= allowed.size() || !allowed[c]) {
                return chunkStart + at;
            }
        }
        position = chunkStart + chunk.size;
    }
    return m_length;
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
        if (m_x > 0 && m_x + advance > m_width + kWrapTolerance) {
            m_starts.Push(position);
            m_x = 0;
        }
        m_x += advance;
    }
}

// A run of characters of one advance `a`, laid out from a line start, fills
// every line with the same number of characters n: its line starts are the
// run's first one plus multiples of n. The old text after the edit is the new
// one moved by delta, so inside such a run the old starts (moved by delta)
// and the new ones differ by one amount c, with -n <= c < 0 (the old line that
// holds `at` began before it and holds at most n of the run's characters).
struct DisplayLineIndex::RunSkip {
    std::size_t firstOld; // old lines [firstOld, endOld) become new ones...
    std::size_t endOld;
    std::int64_t shift;     // ... moved by this much
    std::uint64_t resumeAt; // the next new line start, laid out from there on
};

bool DisplayLineIndex::SkipRun(const ChunkedText& text, const LineStarts& old, std::uint64_t at,
                               std::int64_t delta, std::uint64_t& runEnd, RunSkip& skip) const {
    runEnd = at + 1;
    const char16_t first = text.At(at);
    if (first > 0xFF || first == u'\n' || first == u'\r') {
        return false;
    }
    const double advance = Advance(first);
    if (!(advance > m_width / kMaxRunColumns)) {
        return false; // nothing or next to nothing wide: no fixed line length
    }
    // Characters a full line takes, summed as Append sums them.
    std::uint64_t perLine = 0;
    for (double x = 0; !(x > 0 && x + advance > m_width + kWrapTolerance); x += advance) {
        ++perLine;
    }
    ChunkedText::Latin1Set same{};
    for (std::size_t c = 0; c < same.size(); ++c) {
        same[c] = c != u'\n' && c != u'\r' && Advance(static_cast<char32_t>(c)) == advance;
    }
    runEnd = text.FirstNotIn(at, same);
    // The old starts inside the run, in the old text's positions.
    const auto oldRunStart = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) - delta);
    const auto oldRunEnd = static_cast<std::uint64_t>(static_cast<std::int64_t>(runEnd) - delta);
    const std::size_t firstOld = old.FirstAfter(oldRunStart - 1);
    const std::size_t endOld = old.FirstAfter(oldRunEnd - 1);
    if (endOld < firstOld + 2) {
        return false; // too short to be worth it
    }
    const std::uint64_t oldFirst = old.At(firstOld);
    const std::uint64_t lines = endOld - firstOld;
    if (oldFirst - oldRunStart == 0 || oldFirst - oldRunStart > perLine ||
        old.At(endOld - 1) != oldFirst + (lines - 1) * perLine) {
        return false; // not the shape a run has: lay out as usual
    }
    skip.firstOld = firstOld;
    skip.shift = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(oldFirst);
    // The line that holds the run's end is laid out again, with what follows
    // the run (the new run may also hold a line more than the old one).
    skip.endOld = endOld - 1;
    skip.resumeAt = at + (lines - 1) * perLine;
    return true;
}

void DisplayLineIndex::Replace(const ChunkedText& text, std::size_t start, std::size_t removed,
                               std::size_t inserted) {
    // A character at the start of a line may fit on the line before once it
    // changes, so the layout starts again one line earlier.
    const std::size_t firstLine = LineOf(start) > 0 ? LineOf(start) - 1 : 0;
    const double oldX = m_x;
    const bool oldAfterCr = m_afterCr;
    const auto delta = static_cast<std::int64_t>(inserted) - static_cast<std::int64_t>(removed);
    const std::size_t editEnd = start + inserted;
    // The new lines come in pieces: each replaces old lines [oldLine, oldLine
    // + oldCount) by freshly laid out ones and leaves the old lines after it
    // `shift` from where they were. A piece ends where the new lines meet an
    // old start (moved by delta) beyond the edit, since from there on the
    // text and so the lines are the old ones; or where a run of one advance
    // lets the old lines be moved instead (SkipRun); or at the text's end.
    struct Piece {
        std::size_t oldLine;
        std::size_t oldCount;
        std::vector<std::uint64_t> fresh;
        std::int64_t shift;
    };
    std::vector<Piece> pieces;
    LineStarts old;
    std::swap(old, m_starts);
    std::size_t pieceLine = firstLine;
    std::uint64_t layFrom = old.At(firstLine);
    m_afterCr = layFrom > 0 && text.At(layFrom - 1) == u'\r';
    std::size_t oldAt = old.FirstAfter(start + removed);
    std::uint64_t lookFrom = 0; // no run is looked for before this
    bool met = false;
    bool ended = false;
    while (!met && !ended) {
        m_starts.Clear();
        m_starts.SetLast(layFrom);
        m_x = 0;
        RunSkip skip{};
        bool skipped = false;
        std::size_t keep = 0; // fresh lines the piece takes
        for (std::size_t position = layFrom; position < text.Length() && !met && !skipped;) {
            const std::size_t count = std::min(kRelayStep, text.Length() - position);
            const std::size_t before = m_starts.Size();
            Append(text.Mid(position, count), position);
            for (std::size_t line = before; line < m_starts.Size() && !met && !skipped; ++line) {
                const std::uint64_t at = m_starts.At(line);
                while (oldAt < old.Size() && static_cast<std::int64_t>(old.At(oldAt)) + delta <
                                                 static_cast<std::int64_t>(at)) {
                    ++oldAt;
                }
                if (at <= editEnd) {
                    continue;
                }
                if (oldAt < old.Size() && static_cast<std::int64_t>(old.At(oldAt)) + delta ==
                                              static_cast<std::int64_t>(at)) {
                    met = true;
                    keep = line;
                } else if (at >= lookFrom && SkipRun(text, old, at, delta, lookFrom, skip)) {
                    skipped = true;
                    keep = line;
                }
            }
            position += count;
        }
        Piece piece{pieceLine, 0, {}, 0};
        if (!met && !skipped) {
            ended = true;
            keep = m_starts.Size();
        }
        piece.fresh.reserve(keep);
        for (std::size_t line = 0; line < keep; ++line) {
            piece.fresh.push_back(m_starts.At(line));
        }
        if (met) {
            piece.oldCount = oldAt - pieceLine;
            piece.shift = delta;
        } else if (skipped) {
            piece.oldCount = skip.firstOld - pieceLine;
            piece.shift = skip.shift;
            pieceLine = skip.endOld;
            oldAt = std::max(oldAt, skip.endOld);
            layFrom = skip.resumeAt;
            m_afterCr = false; // inside the run
        } else {
            piece.oldCount = old.Size() - pieceLine;
        }
        pieces.push_back(std::move(piece));
    }
    std::swap(old, m_starts);
    std::int64_t moved = 0;
    std::int64_t lineShift = 0;
    for (const Piece& piece : pieces) {
        m_starts.Splice(
            static_cast<std::size_t>(static_cast<std::int64_t>(piece.oldLine) + lineShift),
            piece.oldCount, piece.fresh, piece.shift - moved);
        moved = piece.shift;
        lineShift += static_cast<std::int64_t>(piece.fresh.size()) -
                     static_cast<std::int64_t>(piece.oldCount);
    }
    if (met) {
        m_x = oldX;
        m_afterCr = oldAfterCr;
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
