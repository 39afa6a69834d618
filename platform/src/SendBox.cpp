// SPDX-License-Identifier: MIT
#include "platform/SendBox.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace plat {
namespace {

// The break in front of a paragraph; a paragraph without one was opened by
// Enter (CR LF).
constexpr int kBreakProperty = QTextFormat::UserProperty + 1;
const QString kEnterBreak = QStringLiteral("\r\n");

// Characters the document turns into a paragraph break when inserted.
bool OpensParagraph(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator ||
           c == QChar(0xFDD0) || c == QChar(0xFDD1);
}

QString BreakBefore(const QTextBlock& block) {
    const QVariant value = block.blockFormat().property(kBreakProperty);
    return value.isValid() ? value.toString() : kEnterBreak;
}

// A layout normally drops its shaped glyphs once it has placed its lines, so
// every caret move or blink on a line shapes the whole line again. A long
// line keeps them: one shaping, about 30 bytes per character.
constexpr int kLongLine = 4096;

void KeepLongLinesShaped(QTextBlock block, const QTextBlock& end) {
    for (; block.isValid() && block != end; block = block.next()) {
        if (block.length() > kLongLine) {
            block.layout()->setCacheEnabled(true);
        }
    }
}

} // namespace

SendBox::SendBox(QWidget* parent) : QPlainTextEdit(parent) {}

QString SendBox::Text() const {
    return TextBetween(0, document()->characterCount());
}

void SendBox::SetText(const QString& text) {
    QTextDocument* doc = document();
    doc->setUndoRedoEnabled(false);
    doc->clear();
    QTextCursor cursor(doc);
    // One edit: the document is laid out once, at its end, not after every
    // line.
    cursor.beginEditBlock();
    InsertExact(cursor, text);
    KeepLongLinesShaped(doc->firstBlock(), QTextBlock());
    cursor.endEditBlock();
    doc->setUndoRedoEnabled(true);
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

void SendBox::InsertText(const QString& text) {
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    const int first = cursor.blockNumber();
    InsertExact(cursor, text);
    KeepLongLinesShaped(document()->findBlockByNumber(first), cursor.block().next());
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
}

// Positions count one character for each paragraph break; the break in
// front of a paragraph sits just before the paragraph's first position.
QString SendBox::TextBetween(int from, int to) const {
    QString text;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() < to;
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

void SendBox::InsertBreak(QTextCursor& cursor, const QString& lineBreak) {
    // Set both halves explicitly, so neither inherits the other's break.
    const QTextBlockFormat before = cursor.blockFormat();
    QTextBlockFormat after;
    if (lineBreak != kEnterBreak) {
        after.setProperty(kBreakProperty, lineBreak);
    }
    cursor.insertBlock(after);
    cursor.setBlockFormat(after);
    QTextCursor previous = cursor;
    previous.movePosition(QTextCursor::PreviousBlock);
    previous.setBlockFormat(before);
}

void SendBox::InsertExact(QTextCursor& cursor, const QString& text) {
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!OpensParagraph(c)) {
            continue;
        }
        if (i > runStart) {
            cursor.insertText(text.mid(runStart, i - runStart));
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
        cursor.insertText(text.mid(runStart));
    }
}

void SendBox::keyPressEvent(QKeyEvent* event) {
    // Shift+Enter would insert U+2028 in a plain text edit.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !isReadOnly()) {
        InsertText(kEnterBreak);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

bool SendBox::canInsertFromMimeData(const QMimeData* source) const {
    return source->hasText();
}

void SendBox::insertFromMimeData(const QMimeData* source) {
    if (source->hasText()) {
        InsertText(source->text());
    }
}

QMimeData* SendBox::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    auto* mime = new QMimeData;
    mime->setText(TextBetween(cursor.selectionStart(), cursor.selectionEnd()));
    return mime;
}

} // namespace plat
