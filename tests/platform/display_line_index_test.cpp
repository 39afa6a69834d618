// SPDX-License-Identifier: MIT
// The receive log's display lines: breaks, wraps anywhere and between
// bytes, and edits that lay out again only what they change.
#include "platform/ChunkedText.h"
#include "platform/DisplayLineIndex.h"

#include "cells.h"

#include <gtest/gtest.h>

namespace {

using plat::ChunkedText;
using plat::DisplayLineIndex;
using plat_test::Cells;

// Display lines as (start) offsets for a text appended in the given pieces.
std::vector<std::size_t> Starts(const std::vector<QString>& pieces, int columns) {
    DisplayLineIndex index(columns, Cells);
    std::size_t offset = 0;
    for (const QString& piece : pieces) {
        index.Append(piece, offset);
        offset += static_cast<std::size_t>(piece.size());
    }
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < index.LineCount(); ++i)
        starts.push_back(index.LineStart(i));
    return starts;
}

std::vector<std::size_t> AllStarts(const DisplayLineIndex& index) {
    std::vector<std::size_t> starts;
    for (std::size_t line = 0; line < index.LineCount(); ++line)
        starts.push_back(index.LineStart(line));
    return starts;
}

TEST(DisplayLineIndex, BreaksAndWraps) {
    struct Case {
        const char* name;
        std::vector<QString> pieces;
        int columns;
        std::vector<std::size_t> starts;
    };
    const Case cases[] = {
        {"empty", {}, 10, {0}},
        {"crlf is one break", {QStringLiteral("ab\r\ncd")}, 10, {0, 4}},
        {"crlf split over appends", {QStringLiteral("ab\r"), QStringLiteral("\ncd")}, 10, {0, 4}},
        {"lone lf and lone cr", {QStringLiteral("a\nb\rc")}, 10, {0, 2, 4}},
        {"break at the end opens an empty line", {QStringLiteral("ab\r\n")}, 10, {0, 4}},
        {"long line wraps", {QStringLiteral("0123456789")}, 4, {0, 4, 8}},
        {"wrap continues over appends", {QStringLiteral("012"), QStringLiteral("3456")}, 4, {0, 4}},
        {"wide characters take two cells", {QStringLiteral("中中中")}, 4, {0, 2}},
        {"surrogate pair stays together",
         {QStringLiteral("abc") + QString::fromUtf16(u"\U0001F600")},
         4,
         {0}},
        {"surrogate pair wraps whole",
         {QStringLiteral("abcd") + QString::fromUtf16(u"\U0001F600")},
         4,
         {0, 4}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Starts(c.pieces, c.columns), c.starts) << c.name;
}

// Hexadecimal text wraps only after the space between two bytes; a space may
// reach past the width, a word wider than the line breaks where it must, and
// text that wraps anywhere keeps doing so next to it.
TEST(DisplayLineIndex, WrapsBetweenBytes) {
    using plat::Wrap;
    struct Piece {
        QString text;
        Wrap wrap;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        int columns;
        std::vector<std::size_t> starts;
    };
    const Wrap bytes = Wrap::BetweenBytes;
    const Case cases[] = {
        {"a byte that does not fit goes whole",
         {{QStringLiteral("0A 0B 0C 0D "), bytes}},
         7,
         {0, 6}},
        {"the same text wrapping anywhere",
         {{QStringLiteral("0A 0B 0C 0D "), Wrap::AnyCharacter}},
         7,
         {0, 7}},
        {"a space may reach past the width", {{QStringLiteral("0A 0B 0C "), bytes}}, 5, {0, 6}},
        {"the last byte without its space", {{QStringLiteral("0A 0B 0C"), bytes}}, 7, {0, 6}},
        {"narrower than a byte: a digit a line",
         {{QStringLiteral("0A 0B"), bytes}},
         1,
         {0, 1, 3, 4}},
        {"appends that split a byte",
         {{QStringLiteral("0A 0"), bytes}, {QStringLiteral("B 0C "), bytes}},
         4,
         {0, 3, 6}},
        {"a word wider than the line", {{QStringLiteral("Uart[0]: 0A"), bytes}}, 4, {0, 4, 9}},
        {"bytes after text may wrap where the text ends",
         {{QStringLiteral("abcdefg"), Wrap::AnyCharacter}, {QStringLiteral("0A 0B "), bytes}},
         8,
         {0, 7}},
        {"text after bytes wraps anywhere",
         {{QStringLiteral("0A 0B "), bytes}, {QStringLiteral("abcdefgh"), Wrap::AnyCharacter}},
         8,
         {0, 8}},
        {"a line break starts afresh", {{QStringLiteral("0A\r\n0B 0C"), bytes}}, 4, {0, 4, 7}},
        {"a wide character in between", {{QStringLiteral("0A \u4e2d 0B"), bytes}}, 4, {0, 3, 5}},
    };
    for (const Case& c : cases) {
        DisplayLineIndex index(c.columns, Cells);
        std::size_t offset = 0;
        for (const Piece& piece : c.pieces) {
            index.Append(piece.text, offset, piece.wrap);
            offset += static_cast<std::size_t>(piece.text.size());
        }
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < index.LineCount(); ++i) {
            starts.push_back(index.LineStart(i));
        }
        EXPECT_EQ(starts, c.starts) << c.name;
    }
}

// A word that went to the next line as a whole may have been followed by a
// wide character that did not fit even there and so starts the line after:
// an edit of that character decides again where the line before it ended.
TEST(DisplayLineIndex, AnEditAtALinesStartMayJoinTheTwoLinesBefore) {
    const auto narrowLatin = [](char32_t c) { return c <= 0xFF ? 1.0 : 3.0; };
    const QString before = QStringLiteral("i BBBBB\u4e2d");
    ChunkedText text;
    text.Append(before);
    DisplayLineIndex lines(7, narrowLatin);
    lines.Append(before, 0, plat::Wrap::BetweenBytes);
    ASSERT_EQ(AllStarts(lines), (std::vector<std::size_t>{0, 2, 7}));
    text.Replace(7, 8, QString());
    lines.Replace(text, 7, 1, 0);
    EXPECT_EQ(AllStarts(lines), std::vector<std::size_t>{0}) << "\"i BBBBB\" fits on one line";
}

TEST(DisplayLineIndex, OneGrowingHexLineCostsNoRescan) {
    // 1 MB of hex on one line, in small appends: the index grows by whole
    // display lines and finds any position's line.
    DisplayLineIndex index(60, Cells);
    const QString block = QStringLiteral("41 42 43 44 45 46 47 48 49 4A ");
    std::size_t offset = 0;
    for (int i = 0; i < 35000; ++i) {
        index.Append(block, offset);
        offset += static_cast<std::size_t>(block.size());
    }
    EXPECT_EQ(index.LineCount(), (offset + 59) / 60);
    EXPECT_EQ(index.LineOf(0), 0u);
    EXPECT_EQ(index.LineOf(59), 0u);
    EXPECT_EQ(index.LineOf(60), 1u);
    EXPECT_EQ(index.LineOf(offset - 1), index.LineCount() - 1);
    // Every line over many blocks of the compact index.
    for (std::size_t line = 0; line < index.LineCount(); line += 997) {
        ASSERT_EQ(index.LineStart(line), line * 60);
        ASSERT_EQ(index.LineOf(line * 60 + 30), line);
    }
}

// Advances as a monospaced font gives them: fractional, one for every
// Latin-1 character, others wider.
double FontLike(char32_t c) {
    if (c <= 0xFF) {
        return 7.2265625;
    }
    return c > 0xFFFF ? 9.5 : 12.0;
}

// The same, with digits of two advances (a proportional font).
double UnevenDigits(char32_t c) {
    return (c >= u'A' && c <= u'F') || c == u'5' ? 8.75 : FontLike(c);
}

// A long one-line hex log edited in the middle: the lines after the edit are
// not laid out again but moved, which must give exactly the lines a fresh
// layout of the edited text gives, wherever the edit and whatever follows
// it, wrapping anywhere or between bytes, at any width and advances.
TEST(DisplayLineIndex, EditsInALongLineOfOneAdvanceMatchAFreshLayout) {
    const QString hex = QStringLiteral("55 41 52 54 20 ").repeated(40000); // 600,000
    const qsizetype middle = hex.size() / 2;
    struct Case {
        const char* name;
        QString text;
        qsizetype start;
        qsizetype removed;
        QString inserted;
    };
    const Case cases[] = {
        {"one character typed", hex, middle, 0, QStringLiteral("x")},
        {"one character deleted", hex, middle, 1, {}},
        {"a wider character typed", hex, middle, 0, QStringLiteral("中")},
        {"a line break typed", hex, middle, 0, QStringLiteral("\r\n")},
        {"a paste", hex, middle, 0, QStringLiteral("0D 0A ").repeated(333)},
        {"a cut over a chunk boundary",
         hex,
         static_cast<qsizetype>(ChunkedText::kChunkSize) - 9,
         20,
         {}},
        {"at the first character", hex, 0, 0, QStringLiteral("x")},
        {"on the last line", hex, hex.size() - 30, 2, QStringLiteral("yyy")},
        {"the run broken by a wider character later",
         QString(hex).insert(middle + 100000, QStringLiteral("中")), middle, 0,
         QStringLiteral("x")},
        {"the run ended by a line break later",
         QString(hex).insert(middle + 100000, QStringLiteral("\r\n")),
         middle,
         1,
         {}},
        {"a surrogate pair after the edit",
         QString(hex).insert(middle + 3000, QString::fromUtf16(u"\U0001F600")), middle, 0,
         QStringLiteral("ab")},
        {"a byte without its space later", QString(hex).remove(middle + 90002, 1), middle, 0,
         QStringLiteral("7E ")},
        {"a space deleted", hex, middle + 2, 1, {}},
        {"a long byte and a double space later, out of step in between",
         QString(hex).remove(middle + 90002, 1).insert(middle + 90400, u' '), middle, 0,
         QStringLiteral("7E ")},
    };
    struct Layout {
        const char* name;
        plat::Wrap wrap;
        DisplayLineIndex::Measure measure;
        bool evenDigits;
    };
    const Layout layouts[] = {
        {"anywhere", plat::Wrap::AnyCharacter, FontLike, true},
        {"between bytes", plat::Wrap::BetweenBytes, FontLike, true},
        {"between bytes, uneven digits", plat::Wrap::BetweenBytes, UnevenDigits, false},
    };
    // Widths that fit a whole number of characters and that do not, whole
    // cells, and less than a byte.
    for (const Layout& layout : layouts) {
        for (const double width : {361.328125, 371.5, 40.0, 10.0}) {
            // Most cases edit the plain hex line: it is laid out once.
            DisplayLineIndex hexLines(width, layout.measure);
            hexLines.Append(hex, 0, layout.wrap);
            for (const Case& c : cases) {
                // Less than a byte wide, or bytes of different widths: no
                // run to move, each edit is laid out to the end; a key and
                // a Backspace will do.
                const bool noRun = width < 12 || !layout.evenDigits;
                if (noRun && (&c - cases > 1 || layout.wrap == plat::Wrap::AnyCharacter)) {
                    continue;
                }
                ChunkedText text;
                text.Append(c.text);
                DisplayLineIndex lines = hexLines;
                if (c.text != hex) {
                    lines.Reset(width, layout.measure);
                    lines.Append(c.text, 0, layout.wrap);
                }
                text.Replace(static_cast<std::size_t>(c.start),
                             static_cast<std::size_t>(c.start + c.removed), c.inserted);
                lines.Replace(text, static_cast<std::size_t>(c.start),
                              static_cast<std::size_t>(c.removed),
                              static_cast<std::size_t>(c.inserted.size()));
                // Received text goes on where the edited line ends.
                const QString more = QStringLiteral("AA BB ").repeated(50);
                lines.Append(more, text.Length());
                text.Append(more);
                const QString expected =
                    QString(c.text).replace(c.start, c.removed, c.inserted) + more;
                ASSERT_EQ(text.ToString(), expected) << c.name;
                DisplayLineIndex fresh(width, layout.measure);
                fresh.Append(expected, 0, layout.wrap);
                EXPECT_EQ(AllStarts(lines), AllStarts(fresh))
                    << c.name << ", " << layout.name << ", width " << width;
            }
        }
    }
}

} // namespace
