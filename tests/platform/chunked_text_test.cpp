// SPDX-License-Identifier: MIT
// The receive log's text storage: exact text over chunk boundaries, in
// one byte a character where it can, and edits in place.
#include "platform/ChunkedText.h"
#include "platform/DisplayLineIndex.h"

#include "cells.h"

#include <gtest/gtest.h>

namespace {

using plat::ChunkedText;
using plat::DisplayLineIndex;
using plat_test::Cells;

TEST(ChunkedText, KeepsTextExactAcrossChunkBoundaries) {
    ChunkedText text;
    QString expected;
    // Pieces of odd sizes so appends straddle the chunk boundary.
    for (int i = 0; expected.size() < static_cast<qsizetype>(3 * ChunkedText::kChunkSize); ++i) {
        QString piece = QString::number(i) + QStringLiteral("中\r\n");
        piece += QString(i % 97, QLatin1Char('x'));
        text.Append(piece);
        expected += piece;
    }
    EXPECT_EQ(text.Length(), static_cast<std::size_t>(expected.size()));
    EXPECT_EQ(text.ToString(), expected);
    const std::size_t boundary = ChunkedText::kChunkSize;
    EXPECT_EQ(text.Mid(boundary - 3, 7), expected.mid(static_cast<qsizetype>(boundary) - 3, 7));
    EXPECT_EQ(text.At(boundary), expected.at(static_cast<qsizetype>(boundary)).unicode());
    EXPECT_EQ(text.Mid(text.Length() - 2, 100), expected.right(2));
    EXPECT_EQ(text.Mid(text.Length(), 5), QString());
    text.Clear();
    EXPECT_EQ(text.Length(), 0u);
    EXPECT_EQ(text.ToString(), QString());
}

// Latin-1 text is kept in one byte a character; a chunk that meets a wider
// character turns to UTF-16 at once, and the text stays exact either way.
TEST(ChunkedText, CompactAndWideChunksGiveBackTheSameText) {
    ChunkedText text;
    QString expected;
    const QString latin = QStringLiteral("41 0D FF \u00e9\u00ff\r\n");
    const QString wide = QStringLiteral("\u4e2d\U0001F600");
    for (int i = 0; expected.size() < static_cast<qsizetype>(3 * ChunkedText::kChunkSize); ++i) {
        const QString piece = i % 50 == 49 ? wide : latin.repeated(1 + i % 7);
        text.Append(piece);
        expected += piece;
    }
    EXPECT_EQ(text.ToString(), expected);
    for (std::size_t at : {std::size_t{0}, ChunkedText::kChunkSize - 1, ChunkedText::kChunkSize,
                           text.Length() - 1}) {
        EXPECT_EQ(text.At(at), expected.at(static_cast<qsizetype>(at)).unicode()) << at;
    }
    // All-Latin-1 text costs a byte a character (plus the last chunk's room).
    ChunkedText compact;
    const QString hex = QStringLiteral("55 41 52 54 ").repeated(100000);
    compact.Append(hex);
    EXPECT_EQ(compact.ToString(), hex);
    EXPECT_LE(compact.MemoryBytes(),
              static_cast<std::size_t>(hex.size()) + ChunkedText::kChunkSize + 4096);
    compact.Clear();
    EXPECT_EQ(compact.MemoryBytes(), 0u);
}

// An edit anywhere changes only its piece of the text and the display lines
// it touches: text and lines equal those of the edited text built afresh,
// with text that wraps anywhere and text that wraps between bytes taking
// turns (an inserted piece wraps as the character it went in front of).
TEST(ChunkedText, EditsInPlaceMatchAFreshBuild) {
    using plat::Wrap;
    QString expected;
    std::vector<Wrap> wraps; // of every character of `expected`
    ChunkedText text;
    DisplayLineIndex lines(13, Cells);
    std::size_t seed = 7;
    const auto next = [&seed](std::size_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(seed >> 33) % bound;
    };
    const QString pieces[] = {QStringLiteral("41 0D "),
                              QStringLiteral("line\r\n"),
                              QStringLiteral("\r"),
                              QStringLiteral("\n"),
                              QStringLiteral("中文"),
                              QString(300, QLatin1Char('x')),
                              QStringLiteral("Uart[3]: 00 FF 7E ").repeated(9)};
    const auto append = [&](const QString& piece, Wrap wrap) {
        lines.Append(piece, text.Length(), wrap);
        text.Append(piece);
        expected += piece;
        wraps.insert(wraps.end(), static_cast<std::size_t>(piece.size()), wrap);
    };
    while (expected.size() < static_cast<qsizetype>(2 * ChunkedText::kChunkSize + 500)) {
        append(pieces[next(7)], next(3) == 0 ? Wrap::AnyCharacter : Wrap::BetweenBytes);
    }
    for (int edit = 0; edit < 400; ++edit) {
        const std::size_t start = next(text.Length() + 1);
        const std::size_t removed =
            std::min<std::size_t>(next(edit % 10 == 0 ? 70000 : 5), text.Length() - start);
        const QString inserted = edit % 3 == 0 ? QString() : pieces[next(7)].left(1 + edit % 4);
        Wrap insertedWrap = Wrap::AnyCharacter;
        if (start < wraps.size()) {
            insertedWrap = wraps[start];
        } else if (!wraps.empty()) {
            insertedWrap = wraps.back();
        }
        text.Replace(start, start + removed, inserted);
        lines.Replace(text, start, removed, static_cast<std::size_t>(inserted.size()));
        expected.replace(static_cast<qsizetype>(start), static_cast<qsizetype>(removed), inserted);
        wraps.erase(wraps.begin() + static_cast<std::ptrdiff_t>(start),
                    wraps.begin() + static_cast<std::ptrdiff_t>(start + removed));
        wraps.insert(wraps.begin() + static_cast<std::ptrdiff_t>(start),
                     static_cast<std::size_t>(inserted.size()), insertedWrap);
        ASSERT_EQ(text.Length(), static_cast<std::size_t>(expected.size())) << edit;
        DisplayLineIndex fresh(13, Cells);
        for (std::size_t from = 0; from < wraps.size();) {
            std::size_t to = from;
            while (to < wraps.size() && wraps[to] == wraps[from]) {
                ++to;
            }
            fresh.Append(QStringView(expected).mid(static_cast<qsizetype>(from),
                                                   static_cast<qsizetype>(to - from)),
                         from, wraps[from]);
            from = to;
        }
        for (std::size_t at = 0; at < wraps.size(); at += 97) {
            ASSERT_EQ(lines.WrapAt(at), wraps[at]) << "edit " << edit << " at " << at;
        }
        ASSERT_EQ(lines.LineCount(), fresh.LineCount()) << "edit " << edit << " at " << start;
        for (std::size_t line = 0; line < fresh.LineCount(); ++line) {
            ASSERT_EQ(lines.LineStart(line), fresh.LineStart(line)) << edit << " line " << line;
        }
        // Appends go on where the edited text ends, in either wrap.
        if (edit % 50 == 0) {
            append(pieces[1], Wrap::AnyCharacter);
            append(pieces[6], Wrap::BetweenBytes);
        }
    }
    EXPECT_EQ(text.ToString(), expected);
    EXPECT_EQ(text.Mid(ChunkedText::kChunkSize - 5, 10),
              expected.mid(static_cast<qsizetype>(ChunkedText::kChunkSize) - 5, 10));
}

} // namespace
