// SPDX-License-Identifier: MIT
#include "platform/LineStarts.h"

#include <algorithm>

namespace plat {

// A new block opens when there is none, the last holds kBlockLines offsets, or the start lies more
// than UINT32_MAX past the block's base. A start below the base wraps to a huge difference, so it
// also opens a block. The new block's firstLine is m_size, the index the line is about to get.
void LineStarts::Push(std::uint64_t start) {
    if (m_blocks.empty() || m_blocks.back().offsets.size() >= kBlockLines ||
        start - m_blocks.back().base > UINT32_MAX) {
        m_blocks.push_back({m_size, start, {}});
        m_blocks.back().offsets.reserve(kBlockLines);
    }
    m_blocks.back().offsets.push_back(static_cast<std::uint32_t>(start - m_blocks.back().base));
    ++m_size;
}

// Needs at least one line, which Clear and Splice keep. If the new start no longer fits the last
// block as a 32-bit offset, the line is removed and its block is dropped if left empty. Push then
// adds the line back in a block of its own.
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

// Binary search for the first line whose start is greater than position, or m_size if there is
// none; for starts 0, 5, 9 and position 5 it returns 2.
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
            // firstLine is left 0 here; Splice renumbers the blocks once they are in place.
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
    // With count 0 nothing is removed, and only the block holding line is rebuilt around the
    // inserted starts.
    const std::size_t last = count > 0 ? BlockOf(line + count - 1) : first;
    std::vector<std::uint64_t> lines;
    for (std::size_t l = m_blocks[first].firstLine; l < line; ++l) {
        lines.push_back(At(l));
    }
    lines.insert(lines.end(), starts.begin(), starts.end());
    const std::size_t lastEnd = m_blocks[last].firstLine + m_blocks[last].offsets.size();
    // Lines after the replaced ones keep their block, shifted by delta.
    for (std::size_t l = line + count; l < lastEnd; ++l) {
        lines.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(At(l)) + delta));
    }
    std::vector<Block> rebuilt;
    AddBlocks(rebuilt, lines);
    for (Block& block : rebuilt) {
        block.offsets.shrink_to_fit();
    }
    // Offsets are relative to base, so shifting the base moves every line of these blocks.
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
    // If every line was removed, a single line at 0 keeps BlockOf and At working.
    if (m_blocks.empty()) {
        Push(0);
    }
}

void LineStarts::Clear() {
    // Swapping with an empty vector frees the capacity as well; Push(0) restores the first line at
    // 0.
    std::vector<Block>().swap(m_blocks);
    m_size = 0;
    Push(0);
}

} // namespace plat
