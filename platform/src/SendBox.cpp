// SPDX-License-Identifier: MIT
#include "platform/SendBox.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>

#include <malloc.h>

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

// A line longer than this is held as pieces joined by soft breaks, which read
// back as nothing: the layout places a whole paragraph at once, so a
// 3 M-character hexadecimal line in one paragraph takes seconds to lay out
// and every caret blink on it shapes the whole line again. Pieces end after a
// space where one is near, as a word wrap would.
constexpr qsizetype kPiece = 3072;
constexpr qsizetype kSpaceSearch = 64;
const QString kSoftBreak = QStringLiteral("");

bool IsSoft(const QTextBlock& block) {
    const QVariant value = block.blockFormat().property(kBreakProperty);
    return value.isValid() && value.toString().isEmpty();
}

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

// The edit history holds every character inserted and removed and a command
// for each piece and break, for as long as the box lives, and the document
// keeps removed text while there is a history: each 1 MB pasted and deleted
// again kept about 6 MB. An edit larger than this runs without history (and
// drops what was there); once this much was removed, the text is stored anew.
constexpr int kLargestUndoableEdit = 64 * 1024;

// A paste of more than this goes in over several turns of the event loop,
// each putting in steps of this many characters for up to kPasteTurnMs: a 1 MB
// paste at once held the thread for half a second, longer than the card's
// receive buffer lasts at its line rate while the poll waits.
constexpr qsizetype kPasteStep = 8 * 1024;
constexpr qint64 kPasteTurnMs = 8;

// Where the step that starts at `start` of `text` ends: not inside a CR LF
// pair (one break) nor a surrogate pair.
qsizetype PasteStepEnd(const QString& text, qsizetype start) {
    qsizetype end = std::min(start + kPasteStep, text.size());
    if (end < text.size()) {
        if (text[end - 1] == QLatin1Char('\r') && text[end] == QLatin1Char('\n')) {
            ++end;
        } else if (text[end - 1].isHighSurrogate()) {
            --end;
        }
    }
    return end;
}

// Tags the copies of a selection, so that a box gives up only its own.
constexpr char kCopiedFrom[] = "plat.sendBoxCopy";

} // namespace

SendBox::SendBox(QWidget* parent) : QPlainTextEdit(parent) {
    connect(document(), &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        // SetText leaves a fresh store.
        if (m_storing) {
            return;
        }
        m_removedSinceStored += removed;
        if (removed + added > kLargestUndoableEdit || m_removedSinceStored > kLargestUndoableEdit) {
            // Once the edit is done and laid out (a big edit that came with
            // history, such as a drop, loses it there).
            QMetaObject::invokeMethod(this, &SendBox::DropHistory, Qt::QueuedConnection);
        }
    });
    connect(this, &QPlainTextEdit::selectionChanged, this, &SendBox::GiveUpSelectionCopy);
    m_pasteTimer.setSingleShot(true);
    m_pasteTimer.setInterval(0);
    connect(&m_pasteTimer, &QTimer::timeout, this, [this] { PasteStep(false); });
}

// Under X11 a selection is owned and its copy held for other programs while
// it lasts; once it is gone (deleted, or the caret moved) the copy, as big
// as the selection was, is given up, as other toolkits do.
void SendBox::GiveUpSelectionCopy() {
    if (textCursor().hasSelection()) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection() || !clipboard->ownsSelection()) {
        return;
    }
    const QMimeData* held = clipboard->mimeData(QClipboard::Selection);
    if (held != nullptr && held->property(kCopiedFrom).value<const void*>() == this) {
        clipboard->clear(QClipboard::Selection);
    }
}

void SendBox::DropHistory() {
    // A paste goes in without history; its end comes back here.
    if (m_paste) {
        return;
    }
    QTextDocument* doc = document();
    if (m_removedSinceStored <= kLargestUndoableEdit) {
        doc->setUndoRedoEnabled(false);
        doc->setUndoRedoEnabled(true);
        return;
    }
    // Only a new document lets go of removed text. The caret, the selection
    // and the view stay where they were in the text.
    const QTextCursor before = textCursor();
    const qsizetype anchor = TextBetween(0, before.anchor()).size();
    const qsizetype caret = TextBetween(0, before.position()).size();
    const int vertical = verticalScrollBar()->value();
    const int horizontal = horizontalScrollBar()->value();
    SetText(Text());
    QTextCursor after(doc);
    after.setPosition(PositionOfTextOffset(anchor));
    after.setPosition(PositionOfTextOffset(caret), QTextCursor::KeepAnchor);
    setTextCursor(after);
    verticalScrollBar()->setValue(vertical);
    horizontalScrollBar()->setValue(horizontal);
    // The freed pieces lie between live blocks; give back the pages.
    malloc_trim(0);
}

// The position in front of the character at `offset` of Text().
int SendBox::PositionOfTextOffset(qsizetype offset) const {
    qsizetype seen = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block != document()->begin()) {
            seen += BreakBefore(block).size();
        }
        const qsizetype length = block.length() - 1;
        if (offset <= seen + length) {
            return block.position() + static_cast<int>(std::max<qsizetype>(0, offset - seen));
        }
        seen += length;
    }
    return document()->characterCount() - 1;
}

QString SendBox::Text() const {
    const int end = document()->characterCount();
    if (!m_paste) {
        return TextBetween(0, end);
    }
    const int at = m_paste->cursor.position();
    QString text = TextBetween(0, at);
    text += QStringView(m_paste->text).mid(m_paste->done);
    text += TextBetween(at, end);
    return text;
}

void SendBox::SetText(const QString& text) {
    m_pasteTimer.stop();
    m_paste.reset();
    QTextDocument* doc = document();
    m_storing = true;
    doc->setUndoRedoEnabled(false);
    doc->clear();
    QTextCursor cursor(doc);
    // One edit: the document is laid out once, at its end, not after every
    // line.
    cursor.beginEditBlock();
    InsertExact(cursor, text);
    cursor.endEditBlock();
    doc->setUndoRedoEnabled(true);
    m_storing = false;
    m_removedSinceStored = 0;
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

void SendBox::InsertText(const QString& text) {
    FinishPaste();
    if (text.size() > kPasteStep) {
        BeginPaste(text);
        return;
    }
    QTextCursor cursor = textCursor();
    WithHistoryIfSmall(text.size(), [&cursor, &text] {
        cursor.beginEditBlock();
        cursor.removeSelectedText();
        InsertExact(cursor, text);
        cursor.endEditBlock();
    });
    setTextCursor(cursor);
    ensureCursorVisible();
}

void SendBox::BeginPaste(const QString& text) {
    // Not undoable, as any big edit.
    QTextDocument* doc = document();
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor = textCursor();
    cursor.removeSelectedText();
    setTextCursor(cursor);
    if (m_removedSinceStored > kLargestUndoableEdit) {
        // What was replaced goes now, while the box holds the least.
        DropHistory();
        doc->setUndoRedoEnabled(false);
        cursor = textCursor();
    }
    m_paste = Paste{text, 0, cursor};
    PasteStep(false);
}

void SendBox::PasteStep(bool all) {
    QElapsedTimer turn;
    turn.start();
    Paste& paste = *m_paste;
    // The caret follows the paste when it is where the paste goes.
    const QTextCursor caret = textCursor();
    const bool following = !caret.hasSelection() && caret.position() == paste.cursor.position();
    m_storing = true;
    paste.cursor.beginEditBlock();
    do {
        const qsizetype end = PasteStepEnd(paste.text, paste.done);
        InsertExact(paste.cursor, paste.text.mid(paste.done, end - paste.done));
        paste.done = end;
    } while (paste.done < paste.text.size() && (all || turn.elapsed() < kPasteTurnMs));
    paste.cursor.endEditBlock();
    m_storing = false;
    if (following) {
        setTextCursor(paste.cursor);
        ensureCursorVisible();
    }
    if (paste.done < paste.text.size()) {
        m_pasteTimer.start();
        return;
    }
    m_paste.reset();
    document()->setUndoRedoEnabled(true);
    if (m_removedSinceStored > kLargestUndoableEdit) {
        DropHistory();
    }
}

void SendBox::FinishPaste() {
    if (m_paste) {
        m_pasteTimer.stop();
        PasteStep(true);
    }
}

void SendBox::WithHistoryIfSmall(qsizetype inserted, const std::function<void()>& edit) {
    const QTextCursor cursor = textCursor();
    if (cursor.selectionEnd() - cursor.selectionStart() + inserted <= kLargestUndoableEdit) {
        edit();
        return;
    }
    document()->setUndoRedoEnabled(false);
    edit();
    document()->setUndoRedoEnabled(true);
}

// Positions count one character for each paragraph break; the break in
// front of a paragraph sits just before the paragraph's first position, so
// a range that ends at a paragraph's start holds the break before it.
QString SendBox::TextBetween(int from, int to) const {
    QString text;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() <= to;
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

void SendBox::InsertRun(QTextCursor& cursor, const QString& run) {
    qsizetype start = 0;
    while (run.size() - start > kPiece) {
        const qsizetype end = PieceEnd(run, start);
        cursor.insertText(run.mid(start, end - start));
        InsertBreak(cursor, kSoftBreak);
        start = end;
    }
    cursor.insertText(start == 0 ? run : run.mid(start));
}

void SendBox::InsertExact(QTextCursor& cursor, const QString& text) {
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

// What the operator does in the box acts on the whole paste.
void SendBox::keyPressEvent(QKeyEvent* event) {
    FinishPaste();
    // Shift+Enter would insert U+2028 in a plain text edit.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !isReadOnly()) {
        InsertText(kEnterBreak);
        event->accept();
        return;
    }
    StepOverSoftBreak(event);
    // A key that replaces or removes a big selection (control keys come with
    // control characters as their text).
    const QString typed = event->text();
    const bool types = !typed.isEmpty() && (typed.front().isPrint() || typed.front() == u'\t');
    const bool edits = types || event->key() == Qt::Key_Backspace ||
                       event->key() == Qt::Key_Delete || event->matches(QKeySequence::Cut);
    if (edits && !isReadOnly()) {
        WithHistoryIfSmall(0, [this, event] { QPlainTextEdit::keyPressEvent(event); });
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// A soft break is no character: a key that would step over or delete it
// first steps over it, so that the key acts on the character beyond.
void SendBox::StepOverSoftBreak(const QKeyEvent* event) {
    const int key = event->key();
    const bool back = key == Qt::Key_Left || key == Qt::Key_Backspace;
    const bool forward = key == Qt::Key_Right || key == Qt::Key_Delete;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if ((!back && !forward) || (mods != Qt::NoModifier && mods != Qt::ShiftModifier)) {
        return;
    }
    QTextCursor cursor = textCursor();
    const bool editing = key == Qt::Key_Backspace || key == Qt::Key_Delete;
    if (editing && cursor.hasSelection()) {
        return;
    }
    const QTextBlock block = cursor.block();
    const bool atSoft =
        back ? cursor.atBlockStart() && IsSoft(block) : cursor.atBlockEnd() && IsSoft(block.next());
    if (!atSoft) {
        return;
    }
    const auto mode =
        mods == Qt::ShiftModifier && !editing ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
    cursor.movePosition(back ? QTextCursor::PreviousCharacter : QTextCursor::NextCharacter, mode);
    setTextCursor(cursor);
}

void SendBox::inputMethodEvent(QInputMethodEvent* event) {
    FinishPaste();
    QPlainTextEdit::inputMethodEvent(event);
}

void SendBox::mousePressEvent(QMouseEvent* event) {
    FinishPaste();
    QPlainTextEdit::mousePressEvent(event);
}

void SendBox::contextMenuEvent(QContextMenuEvent* event) {
    FinishPaste();
    QPlainTextEdit::contextMenuEvent(event);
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
    QString text = TextBetween(cursor.selectionStart(), cursor.selectionEnd());
    // The copy stays while the program owns the selection (under X11 every
    // selection is one, Ctrl+A included): not with the slack of its growth.
    text.squeeze();
    auto* mime = new QMimeData;
    mime->setText(text);
    mime->setProperty(kCopiedFrom, QVariant::fromValue(static_cast<const void*>(this)));
    return mime;
}

} // namespace plat
