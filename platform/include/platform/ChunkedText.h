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
    };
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
// line that would grow wider than the width wraps before the character that
// does not fit. Widths are the font's real advances (fractional pixels), so
// every line the index gives fits whole; by default a character is one cell
// (two for the wide East Asian ranges) and the width a number of cells.
// Surrogate pairs stay together.
class DisplayLineIndex {
public:
    // The advance of one character (a code point) in the width's units.
    using Measure = std::function<double(char32_t)>;

    explicit DisplayLineIndex(int columns = 80);

    // Indexes text appended at `offset` (the text's length before the append).
    void Append(QStringView text, std::size_t offset);
    void Clear();
    // After `text` had `removed` characters at `start` replaced by `inserted`
    // ones: lays out again from the line before the edit until the lines
    // meet the old ones after it, and moves the rest by the difference.
    // Where a long run of characters of one advance follows the edit (a
    // one-line hex log), its lines are a fixed number of characters each, so
    // the old ones inside the run are moved by one amount, not laid out again.
    void Replace(const ChunkedText& text, std::size_t start, std::size_t removed,
                 std::size_t inserted);
    // Starts again with another width in cells; the caller re-appends the text.
    void Reset(int columns);
    // Starts again with another width and measure; the caller re-appends.
    void Reset(double width, Measure measure);
    double Width() const { return m_width; }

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
    // Where the new lines from line start `at` (after the edit) can take the
    // old lines' shape: inside a run of characters of one advance. `runEnd`
    // is set to where the run ends (no new look before it pays).
    bool SkipRun(const ChunkedText& text, const LineStarts& old, std::uint64_t at,
                 std::int64_t delta, std::uint64_t& runEnd, RunSkip& skip) const;

    double m_width = 80;
    Measure m_measure;
    // Advances of the Basic Multilingual Plane, measured once each (-1: not yet).
    mutable std::vector<float> m_advances;
    LineStarts m_starts;
    double m_x = 0;         // width used on the last line
    bool m_afterCr = false; // the last character was '\r'
};

} // namespace plat
