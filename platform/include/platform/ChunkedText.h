// SPDX-License-Identifier: MIT
// The storage and line index behind the receive log control: text kept
// exactly in fixed-size chunks (no reallocation of what is already there),
// and the starts of its display lines, both extended at the end only, so an
// append costs the same whatever the log already holds.
#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <deque>
#include <vector>

namespace plat {

class ChunkedText {
public:
    static constexpr std::size_t kChunkSize = 1u << 16; // UTF-16 code units

    void Append(QStringView text);
    void Clear();
    std::size_t Length() const { return m_length; }
    char16_t At(std::size_t position) const;
    // Up to `count` code units from `position`.
    QString Mid(std::size_t position, std::size_t count) const;
    QString ToString() const { return Mid(0, m_length); }

private:
    std::vector<QString> m_chunks;
    std::size_t m_length = 0;
};

// Display lines: a line break ("\r\n", "\n" or a lone "\r") ends a line, and a
// line wider than `columns` cells wraps. Characters of the wide East Asian
// ranges take two cells, surrogate pairs stay together.
class DisplayLineIndex {
public:
    explicit DisplayLineIndex(int columns = 80) : m_columns(columns < 1 ? 1 : columns) {}

    int Columns() const { return m_columns; }
    // Indexes text appended at `offset` (the text's length before the append).
    void Append(QStringView text, std::size_t offset);
    void Clear();
    // Starts again with another width; the caller re-appends the whole text.
    void Reset(int columns);

    // Always at least one (an empty text is one empty line).
    std::size_t LineCount() const { return m_starts.size(); }
    std::size_t LineStart(std::size_t line) const { return m_starts[line]; }
    // The display line holding `position`.
    std::size_t LineOf(std::size_t position) const;

    static int CellWidth(char16_t c);

private:
    int m_columns;
    // A deque: growing never copies what is already indexed (no stall at 100 MB).
    std::deque<std::uint64_t> m_starts{0};
    int m_cells = 0;        // cells used on the last line
    bool m_afterCr = false; // the last character was '\r'
};

} // namespace plat
