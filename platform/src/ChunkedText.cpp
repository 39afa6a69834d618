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

// Fills the last chunk up to kChunkSize and opens a new one, recording its start offset in
// m_chunkStarts, whenever the last is full or there is none; an empty text changes nothing. Each
// pass takes only what fits, so a long text spans several chunks.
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
        // A chunk that has turned wide stays wide. Its `present` marks and space counts stop being
        // kept, which is harmless because HoldsByteRun and FirstNotIn never scan a wide chunk
        // wholesale.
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
            // Passing the old size marks only the bytes just appended; size itself grows below.
            MarkPresent(last, last.size);
        }
        last.size += static_cast<std::size_t>(take);
        m_length += static_cast<std::size_t>(take);
        text = text.mid(take);
    }
}

// Swapping with empty vectors frees their capacity, which clear() would keep.
void ChunkedText::Clear() {
    std::vector<Chunk>().swap(m_chunks);
    std::vector<std::size_t>().swap(m_chunkStarts);
    m_length = 0;
}

// The first chunk start greater than `position`, minus one, is the chunk holding it. With starts
// {0, 100, 200}, position 150 and position 100 both give 1. There must be at least one chunk;
// starts begin at 0.
std::size_t ChunkedText::Locate(std::size_t position) const {
    const auto it = std::upper_bound(m_chunkStarts.begin(), m_chunkStarts.end(), position);
    return static_cast<std::size_t>(it - m_chunkStarts.begin()) - 1;
}

// Chooses the Latin-1 form whenever every unit fits, so a chunk rebuilt by Replace can go back to
// one byte a character.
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

// Marks each byte value seen from `from` to the end. For spaces, it also records the offset's
// remainder modulo 3 within the chunk as a bit in spaceRemainders and counts them.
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

// Decides from the summary alone whether the whole chunk fits the pattern "dd dd dd ". Spaces must
// lie at exactly the offsets of that remainder: for size 10 and remainder 2 that is offsets 2, 5
// and 8, so (10-2-1)/3+1 = 3 spaces, all in bit 2. Every other byte present must be one of
// `digits`.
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

// Returns the first position from `position` that breaks the repeating run digit, digit, space, or
// m_length when the run reaches the end. Only chunks lying wholly after `position` can be skipped
// by summary.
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
            // Units at or above the set's size never count as digits.
            const bool fits = phase == 2 ? c == u' ' : c < digits.size() && digits[c];
            if (!fits) {
                return chunkStart + at;
            }
            phase = phase == 2 ? 0 : phase + 1;
        }
    }
    return m_length;
}

// Returns the first position at or after `position` whose character is not in `allowed`, or
// m_length. A Latin-1 chunk whose every present byte is allowed is passed over without reading its
// characters.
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

// Bounds are clamped, so an end past the text or a start after the end shrinks the range. An edit
// at the very end, which includes any edit of an empty text, becomes an Append.
void ChunkedText::Replace(std::size_t start, std::size_t end, QStringView text) {
    end = std::min(end, m_length);
    start = std::min(start, end);
    if (start == m_length) {
        Append(text);
        return;
    }
    // The chunks that hold [start, end), rebuilt from their text around the edit.
    const std::size_t first = Locate(start);
    // Using end - 1 keeps a range that ends exactly on a chunk boundary from pulling in the next
    // chunk. An empty range rebuilds only the chunk holding `start`.
    const std::size_t last = end > start ? Locate(end - 1) : first;
    const std::size_t from = m_chunkStarts[first];
    const std::size_t to = m_chunkStarts[last] + m_chunks[last].size;
    // The text around the edit is read before any chunk is erased, since Mid works on the old
    // layout.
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
    // Only starts from the first rebuilt chunk onward shift; earlier ones are unchanged.
    std::size_t offset = from;
    for (std::size_t i = first; i < m_chunks.size(); ++i) {
        m_chunkStarts[i] = offset;
        offset += m_chunks[i].size;
    }
}

// Counts the chunk vector's capacity and each chunk's buffer capacity, at two bytes per UTF-16
// unit.
std::size_t ChunkedText::MemoryBytes() const {
    std::size_t bytes = m_chunks.capacity() * sizeof(Chunk);
    for (const Chunk& chunk : m_chunks) {
        bytes += static_cast<std::size_t>(chunk.latin1.capacity()) +
                 2 * static_cast<std::size_t>(chunk.wide.capacity());
    }
    return bytes;
}

// A position past the end reads as 0.
char16_t ChunkedText::At(std::size_t position) const {
    if (position >= m_length) {
        return 0;
    }
    const std::size_t index = Locate(position);
    return CharAt(m_chunks[index], position - m_chunkStarts[index]);
}

// The byte goes through unsigned char so values 0x80 to 0xFF become U+0080 to U+00FF instead of
// being sign-extended.
char16_t ChunkedText::CharAt(const Chunk& chunk, std::size_t at) {
    const auto within = static_cast<qsizetype>(at);
    return chunk.isWide
               ? chunk.wide.at(within).unicode()
               : static_cast<char16_t>(static_cast<unsigned char>(chunk.latin1.at(within)));
}

// The count is clamped to what remains after `position`. The loop then copies chunk by chunk,
// widening Latin-1 bytes as it appends them.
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

} // namespace plat
