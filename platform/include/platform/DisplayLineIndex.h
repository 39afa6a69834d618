// SPDX-License-Identifier: MIT
// The display lines of the receive log: where each starts in the text, laid
// out by the font's advances, extended at the end on every append and laid
// out again only around an edit.
#pragma once

#include "platform/ChunkedText.h"
#include "platform/LineStarts.h"

#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace plat {

// How a stretch of the text wraps into display lines: before any character
// that does not fit (text display), or, for the hexadecimal form "%02X ",
// only after the space between two bytes, so both digits of a byte are
// always on one line.
enum class Wrap { AnyCharacter, BetweenBytes };

// Display lines: a line break ("\r\n", "\n" or a lone "\r") ends a line, and a
// line that would grow wider than the width wraps as the text's Wrap says:
// before the character that does not fit, or, between bytes, after the last
// space on the line that comes before a non-space (the spaces themselves may
// reach past the width: they draw nothing); where a line has no such place
// (a word wider than the line) it wraps before the character that does not
// fit. Widths are the measure's advances (the font's, fractional pixels), so
// every line the index gives is drawn whole. Surrogate pairs stay together.
class DisplayLineIndex {
public:
    // The advance of one character (a code point) in the width's units.
    using Measure = std::function<double(char32_t)>;

    DisplayLineIndex(double width, Measure measure);

    // Indexes text appended at `offset` (the text's length before the
    // append), which wraps as `wrap` says, or as the text before it.
    void Append(QStringView text, std::size_t offset, Wrap wrap);
    void Append(QStringView text, std::size_t offset);
    void Clear();
    // After `text` had `removed` characters at `start` replaced by `inserted`
    // ones (which wrap as the character at `start` did): lays out again
    // from two lines before the edit until the lines meet the old ones after
    // it, and moves the rest by the difference. Where a long run of
    // characters of one advance follows the edit (a one-line hex log), its
    // lines are a fixed number of characters each, so the old ones inside
    // the run are moved by one amount, not laid out again; so are the lines
    // of a run of bytes in hexadecimal form that wraps between bytes.
    void Replace(const ChunkedText& text, std::size_t start, std::size_t removed,
                 std::size_t inserted);
    // Starts again with another width and measure; the caller re-appends.
    void Reset(double width, Measure measure);
    // Lays all of `text` (the text indexed so far) out again at another
    // width and measure; every stretch keeps its wrap.
    void Relayout(double width, Measure measure, const ChunkedText& text);
    double Width() const { return m_width; }
    // How the character at `position` wraps.
    Wrap WrapAt(std::size_t position) const;

    // Always at least one (an empty text is one empty line).
    std::size_t LineCount() const { return m_starts.Size(); }
    std::size_t LineStart(std::size_t line) const { return m_starts.At(line); }
    // The display line holding `position`.
    std::size_t LineOf(std::size_t position) const;

    // The advance of a character, and of a run of text, as the index measures them.
    double Advance(char32_t c) const;
    double TextAdvance(QStringView text) const;

private:
    struct RunSkip;
    struct Piece;
    struct Relay;
    struct Laid;
    // The layout's state at the end of what is laid out.
    struct Cursor {
        std::uint64_t lineStart = 0;
        double x = 0;         // width used on the last line
        bool afterCr = false; // the last character was '\r'
        bool afterSpace = false;
        Wrap lastWrap = Wrap::AnyCharacter; // of the last character
        // The last place on the line after which it may wrap between bytes,
        // and the width from there on.
        bool canBreak = false;
        std::uint64_t breakAt = 0;
        double tailX = 0;
    };
    // Where laying out a piece of new lines after an edit stopped.
    enum class PieceEnd {
        MeetsOldLines, // a new line starts where an old one did, moved by the edit
        RunFollows,    // the old lines of a run are moved as a block (SkipRun)
        TextEnds,
    };

    // Lays out `text` at `offset`, the end of what is laid out.
    void Lay(QStringView text, std::size_t offset);
    // Places one measured character at `position`; `push` gets every new
    // line start.
    template <typename Push>
    void Place(Cursor& cursor, std::uint64_t position, bool space, double advance, Wrap wrap,
               Push push) const;
    // Where the new lines from line start `at` (after the edit) can take the
    // old lines' shape: inside a run of characters of one advance, or of
    // bytes in hexadecimal form. `runEnd` is set to where the run ends (no
    // new look before it pays).
    bool SkipRun(const ChunkedText& text, const LineStarts& old, std::uint64_t at,
                 std::int64_t delta, std::uint64_t& runEnd, RunSkip& skip) const;
    // Characters a line of a run takes: `advance` each, or, between bytes,
    // two of `advance` and a space; 0 when no fixed number holds.
    std::uint64_t RunLineLength(double advance, bool bytes) const;
    // The first place after `position` where the wrap changes, or UINT64_MAX.
    std::uint64_t NextWrapChange(std::uint64_t position) const;

    // Replace's steps: the wrap changes move with the text; the new lines
    // are laid out and kept piece by piece; the pieces go into the line
    // starts in place of the old lines they replace.
    void MoveWrapChanges(std::size_t start, std::size_t removed, std::size_t inserted,
                         std::size_t length);
    Laid LayPiece(Relay& relay);
    void KeepPiece(Relay& relay, const Laid& laid) const;
    void SplicePieces(const std::vector<Piece>& pieces);

    double m_width = 80;
    Measure m_measure;
    // Advances of the Basic Multilingual Plane, measured once each (-1: not yet).
    mutable std::vector<float> m_advances;
    LineStarts m_starts;
    Cursor m_cursor;
    // Where the wrap changes, in order; before the first, AnyCharacter.
    std::vector<std::uint64_t> m_wrapChanges;
};

} // namespace plat
