// SPDX-License-Identifier: MIT
// The storage and line index behind the receive log control: text kept
// exactly in fixed-size chunks (no reallocation of what is already there),
// and the starts of its display lines, both extended at the end only, so an
// append costs the same whatever the log already holds.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace plat {

// How a stretch of the text wraps into display lines: before any character
// that does not fit (text display), or, for the hexadecimal form "%02X ",
// only after the space between two bytes, so both digits of a byte are
// always on one line.
enum class Wrap { AnyCharacter, BetweenBytes };

class ChunkedText {
public:
    static constexpr std::size_t kChunkSize = 1u << 16; // characters

    void Append(QStringView text);
    // Empties the text and gives its memory back to the system.
    void Clear();
    // Replaces [start, end) with `text`, touching only the chunks it falls in.
    void Replace(std::size_t start, std::size_t end, QStringView text);
    std::size_t Length() const { return m_length; }
    char16_t At(std::size_t position) const;
    // Up to `count` code units from `position`.
    QString Mid(std::size_t position, std::size_t count) const;
    QString ToString() const { return Mid(0, m_length); }
    // Bytes held for the text (chunks as allocated).
    std::size_t MemoryBytes() const;
    // Which of the 256 Latin-1 characters a set holds.
    using Latin1Set = std::array<bool, 256>;
    // The first position from `position` on whose character is not in
    // `allowed` (anything beyond Latin-1 never is), or Length(). Chunks
    // holding only allowed characters are passed over whole.
    std::size_t FirstNotIn(std::size_t position, const Latin1Set& allowed) const;
    // The end of the run from `position` on that repeats two characters of
    // `digits` and a space (bytes in hexadecimal form): the first position
    // that leaves the pattern, or Length(). `digits` must not hold the
    // space. Chunks that hold the pattern are passed over whole.
    std::size_t EndOfByteRun(std::size_t position, const Latin1Set& digits) const;

private:
    // A chunk holds one byte per character while every character fits in
    // Latin-1 (hexadecimal, ASCII text: nearly every log), else UTF-16.
    struct Chunk {
        QByteArray latin1;
        QString wide;
        bool isWide = false;
        std::size_t size = 0;
        // The characters a compact chunk holds.
        Latin1Set present{};
        // Where a compact chunk's spaces are: bit r set when a space lies at
        // an offset of remainder r modulo 3, and how many there are.
        std::uint8_t spaceRemainders = 0;
        std::size_t spaces = 0;
    };
    // The compact chunk repeats two characters of `digits` and a space,
    // with its spaces at the offsets of remainder `remainder` modulo 3.
    static bool HoldsByteRun(const Chunk& chunk, std::size_t remainder, const Latin1Set& digits);
    static char16_t CharAt(const Chunk& chunk, std::size_t at);
    // The chunk holding `position` (< Length()).
    std::size_t Locate(std::size_t position) const;
    static Chunk MakeChunk(QStringView text);
    // Marks the compact chunk's characters from `from` on as present.
    static void MarkPresent(Chunk& chunk, std::size_t from);

    std::vector<Chunk> m_chunks;
    // Where each chunk starts: chunks fill to kChunkSize as text is appended,
    // an edit leaves its chunks shorter or longer.
    std::vector<std::size_t> m_chunkStarts;
    std::size_t m_length = 0;
};

// The start of every display line in 4 bytes: 32-bit offsets from the base
// of their block of lines, so moving every line after an edit moves only the
// blocks' bases.
class LineStarts {
public:
    LineStarts() { Clear(); }
    void Push(std::uint64_t start);
    void SetLast(std::uint64_t start);
    std::uint64_t At(std::size_t line) const;
    std::size_t Size() const { return m_size; }
    void Clear();
    // Replaces lines [line, line + count) by `starts` and moves every later
    // start by `delta`.
    void Splice(std::size_t line, std::size_t count, const std::vector<std::uint64_t>& starts,
                std::int64_t delta);
    // The first line that starts after `position`, or Size().
    std::size_t FirstAfter(std::uint64_t position) const;

private:
    static constexpr std::size_t kBlockLines = 4096;
    struct Block {
        std::size_t firstLine;
        std::uint64_t base;
        std::vector<std::uint32_t> offsets;
    };
    std::size_t BlockOf(std::size_t line) const;
    // Appends starts as new blocks to `out`.
    static void AddBlocks(std::vector<Block>& out, const std::vector<std::uint64_t>& starts);

    std::vector<Block> m_blocks;
    std::size_t m_size = 0;
};

// Display lines: a line break ("\r\n", "\n" or a lone "\r") ends a line, and a
// line that would grow wider than the width wraps as the text's Wrap says:
// before the character that does not fit, or, between bytes, after the last
// space on the line that comes before a non-space (the spaces themselves may
// reach past the width: they draw nothing); where a line has no such place
// (a word wider than the line) it wraps before the character that does not
// fit. Widths are the font's real advances (fractional pixels), so every
// line the index gives is drawn whole; by default a character is one cell
// (two for the wide East Asian ranges) and the width a number of cells.
// Surrogate pairs stay together.
class DisplayLineIndex {
public:
    // The advance of one character (a code point) in the width's units.
    using Measure = std::function<double(char32_t)>;

    explicit DisplayLineIndex(int columns = 80);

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
    // Starts again with another width in cells; the caller re-appends the text.
    void Reset(int columns);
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

    static int CellWidth(char16_t c);

private:
    struct RunSkip;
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
