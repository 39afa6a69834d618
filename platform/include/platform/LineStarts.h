// SPDX-License-Identifier: MIT
// The starts of the receive log's display lines, extended at the end and
// spliced where an edit changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {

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

} // namespace plat
