// SPDX-License-Identifier: MIT
#include "platform/DisplayLineIndex.h"

#include <QChar>

#include <algorithm>
#include <utility>

namespace plat {

namespace {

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

DisplayLineIndex::DisplayLineIndex(double width, Measure measure) {
    Reset(width, std::move(measure));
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

// The new lines come in pieces: each replaces old lines [oldLine, oldLine +
// oldCount) by freshly laid out ones and leaves the old lines after it
// `shift` from where they were. A piece ends where the new lines meet an old
// start (moved by delta) beyond the edit, since from there on the text and
// so the lines are the old ones; or where a run of one advance lets the old
// lines be moved instead (SkipRun); or at the text's end.
struct DisplayLineIndex::Piece {
    std::size_t oldLine;
    std::size_t oldCount;
    std::vector<std::uint64_t> fresh;
    std::int64_t shift;
};

// Where a Replace stands: the old lines, the edit, where the next piece is
// laid out from, and the pieces laid out so far.
struct DisplayLineIndex::Relay {
    const ChunkedText& text;
    LineStarts old;
    std::int64_t delta;     // characters inserted less those removed
    std::uint64_t editEnd;  // the end of the inserted text
    std::size_t pieceLine;  // the first old line the next piece replaces
    std::uint64_t layFrom;  // the line start the next piece is laid out from
    bool afterCr;           // the character before layFrom is '\r'
    std::size_t oldAt;      // the first old line the new ones have not passed
    std::uint64_t lookFrom; // no run is looked for before this
    std::vector<Piece> pieces;
};

// One piece laid out: how it ended, its first `keep` new lines, and the run
// that follows it.
struct DisplayLineIndex::Laid {
    PieceEnd end;
    std::size_t keep;
    RunSkip skip;
};

void DisplayLineIndex::Replace(const ChunkedText& text, std::size_t start, std::size_t removed,
                               std::size_t inserted) {
    const auto delta = static_cast<std::int64_t>(inserted) - static_cast<std::int64_t>(removed);
    MoveWrapChanges(start, removed, inserted, text.Length());
    // A character at the start of a line may fit on the line before once it
    // changes; and a line that wraps between bytes may end where the next
    // line's last character did not fit, so the layout starts again two
    // lines earlier.
    const std::size_t editLine = LineOf(start);
    const std::size_t firstLine = editLine > 1 ? editLine - 2 : 0;
    const Cursor oldCursor = m_cursor;
    Relay relay{text, {}, delta, start + inserted, firstLine, 0, false, 0, 0, {}};
    std::swap(relay.old, m_starts);
    relay.layFrom = relay.old.At(firstLine);
    relay.afterCr = relay.layFrom > 0 && text.At(relay.layFrom - 1) == u'\r';
    relay.oldAt = relay.old.FirstAfter(start + removed);
    PieceEnd end = PieceEnd::RunFollows;
    while (end == PieceEnd::RunFollows) {
        const Laid laid = LayPiece(relay);
        KeepPiece(relay, laid);
        end = laid.end;
    }
    std::swap(relay.old, m_starts);
    SplicePieces(relay.pieces);
    if (end == PieceEnd::MeetsOldLines) {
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

void DisplayLineIndex::MoveWrapChanges(std::size_t start, std::size_t removed, std::size_t inserted,
                                       std::size_t length) {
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
    while (!changes.empty() && changes.back() >= length) {
        changes.pop_back();
    }
    m_wrapChanges = std::move(changes);
}

// Lays out from relay.layFrom into m_starts (emptied first) until a new line
// beyond the edit starts where an old one did, moved by the edit, or a run
// lets the old lines be moved instead, or the text ends.
DisplayLineIndex::Laid DisplayLineIndex::LayPiece(Relay& relay) {
    const ChunkedText& text = relay.text;
    const LineStarts& old = relay.old;
    m_starts.Clear();
    m_starts.SetLast(relay.layFrom);
    m_cursor = Cursor{};
    m_cursor.lineStart = relay.layFrom;
    m_cursor.afterCr = relay.afterCr;
    const auto movedOld = [&old, &relay](std::size_t line) {
        return static_cast<std::int64_t>(old.At(line)) + relay.delta;
    };
    Laid laid{PieceEnd::TextEnds, 0, {}};
    for (std::size_t position = relay.layFrom;
         position < text.Length() && laid.end == PieceEnd::TextEnds;) {
        const std::size_t count = std::min(kRelayStep, text.Length() - position);
        const std::size_t before = m_starts.Size();
        Lay(text.Mid(position, count), position);
        for (std::size_t line = before; line < m_starts.Size() && laid.end == PieceEnd::TextEnds;
             ++line) {
            const std::uint64_t at = m_starts.At(line);
            while (relay.oldAt < old.Size() &&
                   movedOld(relay.oldAt) < static_cast<std::int64_t>(at)) {
                ++relay.oldAt;
            }
            if (at <= relay.editEnd) {
                continue;
            }
            if (relay.oldAt < old.Size() &&
                movedOld(relay.oldAt) == static_cast<std::int64_t>(at)) {
                laid.end = PieceEnd::MeetsOldLines;
                laid.keep = line;
            } else if (at >= relay.lookFrom &&
                       SkipRun(text, old, at, relay.delta, relay.lookFrom, laid.skip)) {
                laid.end = PieceEnd::RunFollows;
                laid.keep = line;
            }
        }
        position += count;
    }
    if (laid.end == PieceEnd::TextEnds) {
        laid.keep = m_starts.Size();
    }
    return laid;
}

// Takes the piece's new lines and says which old lines they replace; after a
// run, the next piece is laid out from inside it.
void DisplayLineIndex::KeepPiece(Relay& relay, const Laid& laid) const {
    Piece piece{relay.pieceLine, 0, {}, 0};
    piece.fresh.reserve(laid.keep);
    for (std::size_t line = 0; line < laid.keep; ++line) {
        piece.fresh.push_back(m_starts.At(line));
    }
    switch (laid.end) {
    case PieceEnd::MeetsOldLines:
        piece.oldCount = relay.oldAt - relay.pieceLine;
        piece.shift = relay.delta;
        break;
    case PieceEnd::RunFollows:
        piece.oldCount = laid.skip.firstOld - relay.pieceLine;
        piece.shift = laid.skip.shift;
        relay.pieceLine = laid.skip.endOld;
        relay.oldAt = std::max(relay.oldAt, laid.skip.endOld);
        relay.layFrom = laid.skip.resumeAt;
        relay.afterCr = false; // inside the run
        break;
    case PieceEnd::TextEnds:
        piece.oldCount = relay.old.Size() - relay.pieceLine;
        break;
    }
    relay.pieces.push_back(std::move(piece));
}

void DisplayLineIndex::SplicePieces(const std::vector<Piece>& pieces) {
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
}

void DisplayLineIndex::Clear() {
    m_starts.Clear();
    m_cursor = Cursor{};
    std::vector<std::uint64_t>().swap(m_wrapChanges);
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

} // namespace plat
