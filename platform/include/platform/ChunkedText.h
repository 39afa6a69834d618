// SPDX-License-Identifier: MIT
// The storage behind the receive log control: text kept exactly in
// fixed-size chunks (no reallocation of what is already there), extended at
// the end only, so an append costs the same whatever the log already holds.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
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

} // namespace plat
