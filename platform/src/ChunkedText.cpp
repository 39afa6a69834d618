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
    // Raw bytes and a store or two a character: this runs on every append.
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.latin1.constData());
    bool* present = chunk.present.data();
    const auto size = static_cast<std::size_t>(chunk.latin1.size());
    unsigned remainder = static_cast<unsigned>(from % 3);
    for (std::size_t i = from; i < size; ++i) {
        present[bytes[i]] = true;
        if (bytes[i] == ' ') {
            chunk.spaceRemainders =
                static_cast<std::uint8_t>(chunk.spaceRemainders | 1u << remainder);
            ++chunk.spaces;
        }
        remainder = remainder == 2 ? 0 : remainder + 1;
    }
}

bool ChunkedText::HoldsByteRun(const Chunk& chunk, std::size_t remainder, const Latin1Set& digits) {
    if (chunk.isWide) {
        return false;
    }
    // Every offset of that remainder holds a space, no other one does, and
    // the rest are digits.
    const std::size_t expected = chunk.size > remainder ? (chunk.size - remainder - 1) / 3 + 1 : 0;
    if (chunk.spaces != expected || (expected > 0 && chunk.spaceRemainders != (1u << remainder))) {
        return false;
    }
    for (std::size_t c = 0; c < digits.size(); ++c) {
        if (chunk.present[c] && c != ' ' && !digits[c]) {
            return false;
        }
    }
    return true;
}

std::size_t ChunkedText::EndOfByteRun(std::size_t position, const Latin1Set& digits) const {
    if (position >= m_length) {
        return m_length;
    }
    for (std::size_t index = Locate(position); index < m_chunks.size(); ++index) {
        const Chunk& chunk = m_chunks[index];
        const std::size_t chunkStart = m_chunkStarts[index];
        // The spaces lie 2, 5, 8, ... after `position`.
        if (chunkStart >= position &&
            HoldsByteRun(chunk, (5 - (chunkStart - position) % 3) % 3, digits)) {
            continue;
        }
        const std::size_t from = std::max(position, chunkStart);
        std::size_t phase = (from - position) % 3;
        for (std::size_t at = from - chunkStart; at < chunk.size; ++at) {
            const char16_t c = CharAt(chunk, at);
            const bool fits = phase == 2 ? c == u' ' : c < digits.size() && digits[c];
            if (!fits) {
                return chunkStart + at;
            }
            phase = phase == 2 ? 0 : phase + 1;
        }
    }
    return m_length;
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
            const char16_t c = CharAt(chunk, at);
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
    return CharAt(m_chunks[index], position - m_chunkStarts[index]);
}

char16_t ChunkedText::CharAt(const Chunk& chunk, std::size_t at) {
    const auto within = static_cast<qsizetype>(at);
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

Wrap DisplayLineIndex::WrapAt(std::size_t position) const {
    const auto changes = std::upper_bound(m_wrapChanges.begin(), m_wrapChanges.end(),
                                          static_cast<std::uint64_t>(position)) -
                         m_wrapChanges.begin();
    return changes % 2 == 0 ? Wrap::AnyCharacter : Wrap::BetweenBytes;
}

std::uint64_t DisplayLineIndex::NextWrapChange(std::uint64_t position) const {
    const auto it = std::upper_bound(m_wrapChanges.begin(), m_wrapChanges.end(), position);
    return it == m_wrapChanges.end() ? UINT64_MAX : *it;
}

void DisplayLineIndex::Append(QStringView text, std::size_t offset, Wrap wrap) {
    // Every change lies inside the text, so a change here is the last one.
    if (!text.isEmpty() && WrapAt(offset) != wrap) {
        m_wrapChanges.push_back(offset);
    }
    Lay(text, offset);
}

void DisplayLineIndex::Append(QStringView text, std::size_t offset) {
    Append(text, offset, offset > 0 ? WrapAt(offset - 1) : Wrap::AnyCharacter);
}

template <typename Push>
void DisplayLineIndex::Place(Cursor& cursor, std::uint64_t position, bool space, double advance,
                             Wrap wrap, Push push) const {
    const bool bytes = wrap == Wrap::BetweenBytes;
    // Between bytes a line may start after a space, or where the text
    // before wraps anywhere; never at a space.
    if (bytes && !space && position > cursor.lineStart &&
        (cursor.afterSpace || cursor.lastWrap == Wrap::AnyCharacter)) {
        cursor.canBreak = true;
        cursor.breakAt = position;
        cursor.tailX = 0;
    }
    // A space between bytes never wraps: it may reach past the width.
    if (!(bytes && space) && cursor.x > 0 && cursor.x + advance > m_width + kWrapTolerance) {
        if (bytes && cursor.canBreak && cursor.breakAt < position) {
            // The word this character ends goes to the next line whole.
            push(cursor.breakAt);
            cursor.lineStart = cursor.breakAt;
            cursor.x = cursor.tailX;
            cursor.canBreak = false;
        }
        if (cursor.x > 0 && cursor.x + advance > m_width + kWrapTolerance) {
            push(position);
            cursor.lineStart = position;
            cursor.x = 0;
            cursor.canBreak = false;
        }
    }
    cursor.x += advance;
    cursor.tailX += advance;
    cursor.afterSpace = space;
    cursor.lastWrap = wrap;
}

void DisplayLineIndex::Lay(QStringView text, std::size_t offset) {
    Cursor& cursor = m_cursor;
    auto change = std::upper_bound(m_wrapChanges.begin(), m_wrapChanges.end(),
                                   static_cast<std::uint64_t>(offset));
    Wrap wrap = (change - m_wrapChanges.begin()) % 2 == 0 ? Wrap::AnyCharacter : Wrap::BetweenBytes;
    std::uint64_t nextChange = change == m_wrapChanges.end() ? UINT64_MAX : *change;
    const auto push = [this](std::uint64_t start) { m_starts.Push(start); };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const std::uint64_t position = offset + static_cast<std::size_t>(i);
        while (position >= nextChange) {
            wrap = wrap == Wrap::AnyCharacter ? Wrap::BetweenBytes : Wrap::AnyCharacter;
            ++change;
            nextChange = change == m_wrapChanges.end() ? UINT64_MAX : *change;
        }
        if (c == u'\n' || c == u'\r') {
            if (c == u'\n' && cursor.afterCr) {
                m_starts.SetLast(position + 1); // "\r\n" is one break
            } else {
                m_starts.Push(position + 1);
            }
            const bool afterCr = c == u'\r';
            cursor = Cursor{};
            cursor.lineStart = position + 1;
            cursor.afterCr = afterCr;
            cursor.lastWrap = wrap;
            continue;
        }
        cursor.afterCr = false;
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
        Place(cursor, position, c == u' ', advance, wrap, push);
    }
}

// A run of characters of one advance `a`, laid out from a line start, fills
// every line with the same number of characters n: its line starts are the
// run's first one plus multiples of n. So does a run of bytes in hexadecimal
// form that wraps between bytes, from the start of a byte: n is three times
// the bytes a line holds. The old text after the edit is the new one moved
// by delta, so inside such a run the old starts (moved by delta) and the new
// ones differ by one amount c, with -n <= c < 0 (the old line that holds
// `at` began before it and holds at most n of the run's characters; between
// bytes, c is a whole number of bytes).
struct DisplayLineIndex::RunSkip {
    std::size_t firstOld; // old lines [firstOld, endOld) become new ones...
    std::size_t endOld;
    std::int64_t shift;     // ... moved by this much
    std::uint64_t resumeAt; // the next new line start, laid out from there on
};

std::uint64_t DisplayLineIndex::RunLineLength(double advance, bool bytes) const {
    std::uint64_t perLine = 0;
    if (!bytes) {
        // Summed as Place sums them.
        for (double x = 0; !(x > 0 && x + advance > m_width + kWrapTolerance); x += advance) {
            ++perLine;
        }
        return perLine;
    }
    // Laid out as Place lays out bytes, up to the first wrap.
    const double space = Advance(u' ');
    Cursor cursor;
    const auto limit = static_cast<std::uint64_t>(3 * kMaxRunColumns);
    for (std::uint64_t i = 0; perLine == 0 && i < limit; ++i) {
        const bool isSpace = i % 3 == 2;
        Place(cursor, i, isSpace, isSpace ? space : advance, Wrap::BetweenBytes,
              [&perLine](std::uint64_t start) { perLine = start; });
    }
    return perLine % 3 == 0 ? perLine : 0; // 0: a line holds no whole byte
}

bool DisplayLineIndex::SkipRun(const ChunkedText& text, const LineStarts& old, std::uint64_t at,
                               std::int64_t delta, std::uint64_t& runEnd, RunSkip& skip) const {
    runEnd = at + 1;
    const bool bytes = WrapAt(at) == Wrap::BetweenBytes;
    const char16_t first = text.At(at);
    if (first > 0xFF || first == u'\n' || first == u'\r' || (bytes && first == u' ')) {
        return false;
    }
    const double advance = Advance(first);
    if (!(advance > m_width / kMaxRunColumns)) {
        return false; // nothing or next to nothing wide: no fixed line length
    }
    // Characters a full line takes, summed as Place sums them.
    const std::uint64_t perLine = RunLineLength(advance, bytes);
    if (perLine == 0) {
        return false;
    }
    ChunkedText::Latin1Set same{};
    for (std::size_t c = 0; c < same.size(); ++c) {
        same[c] = c != u'\n' && c != u'\r' && !(bytes && c == u' ') &&
                  Advance(static_cast<char32_t>(c)) == advance;
    }
    runEnd = std::min(bytes ? text.EndOfByteRun(at, same) : text.FirstNotIn(at, same),
                      NextWrapChange(at));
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
    const std::uint64_t step = bytes ? 3 : 1; // old lines start at a byte
    if (oldFirst - oldRunStart == 0 || oldFirst - oldRunStart > perLine ||
        (oldFirst - oldRunStart) % step != 0 ||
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
    const auto delta = static_cast<std::int64_t>(inserted) - static_cast<std::int64_t>(removed);
    const std::size_t editEnd = start + inserted;
    // The wrap changes move with the text; those inside the removed part go
    // to the end of the inserted one, so the text after keeps its wrap.
    for (std::uint64_t& change : m_wrapChanges) {
        if (change > start + removed) {
            change = static_cast<std::uint64_t>(static_cast<std::int64_t>(change) + delta);
        } else if (change > start) {
            change = editEnd;
        }
    }
    // Two changes at one place undo each other.
    std::vector<std::uint64_t> changes;
    for (const std::uint64_t change : m_wrapChanges) {
        if (!changes.empty() && changes.back() == change) {
            changes.pop_back();
        } else {
            changes.push_back(change);
        }
    }
    // A change at the end would only hold for text not there yet.
    while (!changes.empty() && changes.back() >= text.Length()) {
        changes.pop_back();
    }
    m_wrapChanges = std::move(changes);
    // A character at the start of a line may fit on the line before once it
    // changes; and a line that wraps between bytes may end where the next
    // line's last character did not fit, so the layout starts again two
    // lines earlier.
    const std::size_t editLine = LineOf(start);
    const std::size_t firstLine = editLine > 1 ? editLine - 2 : 0;
    const Cursor oldCursor = m_cursor;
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
    bool startAfterCr = layFrom > 0 && text.At(layFrom - 1) == u'\r';
    std::size_t oldAt = old.FirstAfter(start + removed);
    std::uint64_t lookFrom = 0; // no run is looked for before this
    bool met = false;
    bool ended = false;
    while (!met && !ended) {
        m_starts.Clear();
        m_starts.SetLast(layFrom);
        m_cursor = Cursor{};
        m_cursor.lineStart = layFrom;
        m_cursor.afterCr = startAfterCr;
        RunSkip skip{};
        bool skipped = false;
        std::size_t keep = 0; // fresh lines the piece takes
        for (std::size_t position = layFrom; position < text.Length() && !met && !skipped;) {
            const std::size_t count = std::min(kRelayStep, text.Length() - position);
            const std::size_t before = m_starts.Size();
            Lay(text.Mid(position, count), position);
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
            startAfterCr = false; // inside the run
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
        // The last line is the old one, moved.
        m_cursor = oldCursor;
        m_cursor.lineStart =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(oldCursor.lineStart) + delta);
        if (m_cursor.canBreak) {
            m_cursor.breakAt =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(oldCursor.breakAt) + delta);
        }
    }
}

void DisplayLineIndex::Clear() {
    m_starts.Clear();
    m_cursor = Cursor{};
    std::vector<std::uint64_t>().swap(m_wrapChanges);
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

void DisplayLineIndex::Relayout(double width, Measure measure, const ChunkedText& text) {
    std::vector<std::uint64_t> changes = std::move(m_wrapChanges);
    Reset(width, std::move(measure));
    m_wrapChanges = std::move(changes);
    for (std::size_t position = 0; position < text.Length(); position += ChunkedText::kChunkSize) {
        Lay(text.Mid(position, ChunkedText::kChunkSize), position);
    }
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
