// SPDX-License-Identifier: MIT
// The receive log: exact text over chunk boundaries, display lines, and the
// append rule (always at the end, view at the bottom, caret wherever it was).
#include "platform/ChunkedText.h"
#include "platform/ReceiveLog.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

using plat::ChunkedText;
using plat::DisplayLineIndex;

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

// Display lines as (start) offsets for a text appended in the given pieces.
std::vector<std::size_t> Starts(const std::vector<QString>& pieces, int columns) {
    DisplayLineIndex index(columns);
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
        DisplayLineIndex index(c.columns);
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
    DisplayLineIndex lines;
    lines.Reset(7, narrowLatin);
    lines.Append(before, 0, plat::Wrap::BetweenBytes);
    ASSERT_EQ(AllStarts(lines), (std::vector<std::size_t>{0, 2, 7}));
    text.Replace(7, 8, QString());
    lines.Replace(text, 7, 1, 0);
    EXPECT_EQ(AllStarts(lines), std::vector<std::size_t>{0}) << "\"i BBBBB\" fits on one line";
}

TEST(DisplayLineIndex, OneGrowingHexLineCostsNoRescan) {
    // 1 MB of hex on one line, in small appends: the index grows by whole
    // display lines and finds any position's line.
    DisplayLineIndex index(60);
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

TEST(ReceiveLog, AppendsAtTheEndWhateverTheCaretAndStaysAtTheBottom) {
    plat::ReceiveLog log;
    log.resize(300, 120);
    log.show();
    for (int i = 0; i < 50; ++i)
        log.Append(QStringLiteral("Uart[0]: line %1\r\n").arg(i));
    const QString before = log.Text();
    log.SetCaretPosition(0); // the operator clicked at the start
    log.verticalScrollBar()->setValue(0);
    log.Append(QStringLiteral("tail"));
    EXPECT_EQ(log.Text(), before + QStringLiteral("tail"));
    EXPECT_EQ(log.CaretPosition(), log.Length());
    EXPECT_TRUE(log.IsAtBottom());
    EXPECT_GT(log.verticalScrollBar()->value(), 0);
    // The queued scroll request also lands at the bottom.
    log.verticalScrollBar()->setValue(0);
    log.Append(QString());
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.IsAtBottom());
}

TEST(ReceiveLog, SetTextAndClear) {
    plat::ReceiveLog log;
    log.SetText(QStringLiteral("a\r\nb"));
    EXPECT_EQ(log.Text(), QStringLiteral("a\r\nb"));
    EXPECT_EQ(log.Length(), 4u);
    log.Clear();
    EXPECT_EQ(log.Length(), 0u);
    EXPECT_EQ(log.DisplayLineCount(), 1u);
    log.Append(QStringLiteral("x"));
    EXPECT_EQ(log.Text(), QStringLiteral("x"));
}

TEST(ReceiveLog, RewrapsForItsWidthAndKeepsTheText) {
    plat::ReceiveLog log;
    log.resize(200, 100);
    log.show();
    const QString hex = QString(QStringLiteral("41 ")).repeated(2000);
    log.Append(hex);
    const std::size_t narrow = log.DisplayLineCount();
    EXPECT_GT(narrow, 1u);
    log.resize(400, 100);
    QCoreApplication::processEvents();
    EXPECT_LT(log.DisplayLineCount(), narrow);
    EXPECT_EQ(log.Text(), hex);
    EXPECT_TRUE(log.IsAtBottom());
}

} // namespace

namespace {

void Key(QWidget& widget, int key, const QString& text = QString(),
         Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&widget, &press);
}

TEST(ReceiveLog, TheOperatorCanEditLikeInAnyMultiLineEdit) {
    plat::ReceiveLog log;
    log.resize(300, 120);
    log.show();
    log.Append(QStringLiteral("AB\r\nCD"));
    // Typing in the middle, Enter as a new line, Backspace over a line break.
    log.SetCaretPosition(1);
    Key(log, Qt::Key_X, QStringLiteral("x"));
    EXPECT_EQ(log.Text(), QStringLiteral("AxB\r\nCD"));
    Key(log, Qt::Key_Return);
    EXPECT_EQ(log.Text(), QStringLiteral("Ax\r\nB\r\nCD"));
    EXPECT_EQ(log.CaretPosition(), 4u);
    Key(log, Qt::Key_Backspace);
    EXPECT_EQ(log.Text(), QStringLiteral("AxB\r\nCD"));
    log.SetCaretPosition(3);
    Key(log, Qt::Key_Delete);
    EXPECT_EQ(log.Text(), QStringLiteral("AxBCD"));
    // Select all and type: the text is replaced.
    Key(log, Qt::Key_A, QString(), Qt::ControlModifier);
    Key(log, Qt::Key_Z, QStringLiteral("z"));
    EXPECT_EQ(log.Text(), QStringLiteral("z"));
    // Received text still goes to the end, after the operator's.
    log.SetCaretPosition(0);
    log.Append(QStringLiteral("!"));
    EXPECT_EQ(log.Text(), QStringLiteral("z!"));
    // Esc is not the log's: it goes on to the dialog.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&log, &esc);
    EXPECT_FALSE(esc.isAccepted());
}

TEST(ReceiveLog, HomeEndAndShiftMoveWithinTheLineAndTheClipboardTakesTheSelection) {
    plat::ReceiveLog log;
    log.resize(300, 120);
    log.show();
    log.Append(QStringLiteral("first\r\nsecond\r\nthird"));
    // Home and End stop at the line's own text, not at its line break.
    log.SetCaretPosition(10); // inside "second"
    Key(log, Qt::Key_End);
    EXPECT_EQ(log.CaretPosition(), 13u);
    Key(log, Qt::Key_Home);
    EXPECT_EQ(log.CaretPosition(), 7u);
    Key(log, Qt::Key_End, QString(), Qt::ControlModifier);
    EXPECT_EQ(log.CaretPosition(), log.Length());
    Key(log, Qt::Key_Home, QString(), Qt::ControlModifier);
    EXPECT_EQ(log.CaretPosition(), 0u);

    // Shift extends a selection that copy, cut and paste then act on.
    log.SetCaretPosition(7);
    Key(log, Qt::Key_End, QString(), Qt::ShiftModifier);
    Key(log, Qt::Key_C, QString(), Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("second"));
    EXPECT_EQ(log.Text(), QStringLiteral("first\r\nsecond\r\nthird"));
    Key(log, Qt::Key_Left, QString(), Qt::ShiftModifier);
    Key(log, Qt::Key_X, QString(), Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("secon"));
    EXPECT_EQ(log.Text(), QStringLiteral("first\r\nd\r\nthird"));
    log.SetCaretPosition(0);
    Key(log, Qt::Key_V, QString(), Qt::ControlModifier);
    EXPECT_EQ(log.Text(), QStringLiteral("seconfirst\r\nd\r\nthird"));
}

} // namespace

namespace {

// An edit anywhere changes only its piece of the text and the display lines
// it touches: text and lines equal those of the edited text built afresh,
// with text that wraps anywhere and text that wraps between bytes taking
// turns (an inserted piece wraps as the character it went in front of).
TEST(ChunkedText, EditsInPlaceMatchAFreshBuild) {
    using plat::Wrap;
    QString expected;
    std::vector<Wrap> wraps; // of every character of `expected`
    ChunkedText text;
    DisplayLineIndex lines(13);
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
        DisplayLineIndex fresh(13);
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

namespace {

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
            DisplayLineIndex hexLines;
            hexLines.Reset(width, layout.measure);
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
                DisplayLineIndex fresh;
                fresh.Reset(width, layout.measure);
                fresh.Append(expected, 0, layout.wrap);
                EXPECT_EQ(AllStarts(lines), AllStarts(fresh))
                    << c.name << ", " << layout.name << ", width " << width;
            }
        }
    }
}

// The operator's key and Backspace in a long hex log as the view shows it,
// with its font's own advances: the display lines are those of the same
// text shown afresh, and joined they are the text.
TEST(ReceiveLog, AKeyInTheMiddleOfALongHexLogLeavesTheLinesOfAFreshLayout) {
    const QString hex = QStringLiteral("55 41 52 54 20 ").repeated(20000);
    plat::ReceiveLog log;
    log.resize(380, 260);
    log.show();
    log.Append(hex, plat::Wrap::BetweenBytes);
    const std::size_t middle = log.Length() / 2;
    log.SetCaretPosition(middle);
    Key(log, Qt::Key_X, QStringLiteral("x"));
    Key(log, Qt::Key_Y, QStringLiteral("y"));
    Key(log, Qt::Key_Backspace);
    EXPECT_EQ(log.CaretPosition(), middle + 1);

    plat::ReceiveLog shown;
    shown.resize(380, 260);
    shown.show();
    shown.Append(log.Text(), plat::Wrap::BetweenBytes);
    ASSERT_EQ(log.Text(), QString(hex).insert(static_cast<qsizetype>(middle), u'x'));
    ASSERT_EQ(log.DisplayLineCount(), shown.DisplayLineCount());
    QString joined;
    for (std::size_t line = 0; line < log.DisplayLineCount(); ++line) {
        ASSERT_EQ(log.DisplayLine(line), shown.DisplayLine(line)) << line;
        joined += log.DisplayLine(line);
    }
    EXPECT_EQ(joined, log.Text());
}

} // namespace
