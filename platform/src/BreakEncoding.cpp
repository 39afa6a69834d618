// SPDX-License-Identifier: MIT
#include "BreakEncoding.h"

#include <QTextBlockFormat>
#include <QVariant>

#include <algorithm>

namespace plat {

const QString kEnterBreak = QStringLiteral("\r\n");

namespace {

// The break in front of a paragraph; a paragraph without one was opened by
// Enter (CR LF).
constexpr int kBreakProperty = QTextFormat::UserProperty + 1;

// Characters the document turns into a paragraph break when inserted.
bool OpensParagraph(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator ||
           c == QChar(0xFDD0) || c == QChar(0xFDD1);
}

QString BreakBefore(const QTextBlock& block) {
    const QVariant value = block.blockFormat().property(kBreakProperty);
    return value.isValid() ? value.toString() : kEnterBreak;
}

// The layout places and shapes a whole paragraph at once, and again for
// every caret blink on it, so its cost grows with the paragraph's length: a
// line longer than this is held as pieces, which bounds that cost whatever
// the line. A piece ends after a space where one is near, as a word wrap
// would.
constexpr qsizetype kPiece = 3072;
constexpr qsizetype kSpaceSearch = 64;
const QString kSoftBreak = QStringLiteral("");

// Where the piece that starts at `start` of `run` ends.
qsizetype PieceEnd(const QString& run, qsizetype start) {
    qsizetype end = start + kPiece;
    for (qsizetype i = end; i > end - kSpaceSearch; --i) {
        if (run[i - 1] == QLatin1Char(' ')) {
            return i;
        }
    }
    if (run[end - 1].isHighSurrogate()) {
        --end;
    }
    return end;
}

void InsertBreak(QTextCursor& cursor, const QString& lineBreak) {
    // Both halves get their own break, so neither inherits the other's: the
    // new one from insertBlock, the first set back to what it was. The new
    // half's format is not set a second time: redo puts the caret after the
    // last block whose format changed, which would be a line (or a long
    // line's piece) past the break.
    const QTextBlockFormat before = cursor.blockFormat();
    QTextBlockFormat after;
    if (lineBreak != kEnterBreak) {
        after.setProperty(kBreakProperty, lineBreak);
    }
    cursor.insertBlock(after);
    QTextCursor previous = cursor;
    previous.movePosition(QTextCursor::PreviousBlock);
    previous.setBlockFormat(before);
}

// A stretch without breaks, in pieces.
void InsertRun(QTextCursor& cursor, const QString& run) {
    qsizetype start = 0;
    while (run.size() - start > kPiece) {
        const qsizetype end = PieceEnd(run, start);
        cursor.insertText(run.mid(start, end - start));
        InsertBreak(cursor, kSoftBreak);
        start = end;
    }
    cursor.insertText(start == 0 ? run : run.mid(start));
}

} // namespace

bool OpensWithSoftBreak(const QTextBlock& block) {
    const QVariant value = block.blockFormat().property(kBreakProperty);
    return value.isValid() && value.toString().isEmpty();
}

void InsertExact(QTextCursor& cursor, const QString& text) {
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!OpensParagraph(c)) {
            continue;
        }
        if (i > runStart) {
            InsertRun(cursor, text.mid(runStart, i - runStart));
        }
        qsizetype breakLength = 1;
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) {
            breakLength = 2;
        }
        InsertBreak(cursor, text.mid(i, breakLength));
        i += breakLength - 1;
        runStart = i + 1;
    }
    if (runStart < text.size()) {
        InsertRun(cursor, text.mid(runStart));
    }
}

// Positions count one character for each paragraph break.
QString TextBetween(const QTextDocument& document, int from, int to) {
    QString text;
    for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() <= to;
         block = block.next()) {
        const int start = block.position();
        if (start > from) {
            text += BreakBefore(block);
        }
        const int begin = std::max(from, start) - start;
        const int end = std::min(to, start + block.length() - 1) - start;
        if (end > begin) {
            text += block.text().mid(begin, end - begin);
        }
    }
    return text;
}

int PositionOfTextOffset(const QTextDocument& document, qsizetype offset) {
    qsizetype seen = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin()) {
            seen += BreakBefore(block).size();
        }
        const qsizetype length = block.length() - 1;
        if (offset <= seen + length) {
            return block.position() + static_cast<int>(std::max<qsizetype>(0, offset - seen));
        }
        seen += length;
    }
    return document.characterCount() - 1;
}

} // namespace plat
