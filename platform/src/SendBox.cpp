// SPDX-License-Identifier: MIT
#include "platform/SendBox.h"

#include "BreakEncoding.h"
#include "platform/Heap.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>

namespace plat {
namespace {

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
    const qsizetype anchor = TextBetween(*doc, 0, before.anchor()).size();
    const qsizetype caret = TextBetween(*doc, 0, before.position()).size();
    const int vertical = verticalScrollBar()->value();
    const int horizontal = horizontalScrollBar()->value();
    SetText(Text());
    QTextCursor after(doc);
    after.setPosition(PositionOfTextOffset(*doc, anchor));
    after.setPosition(PositionOfTextOffset(*doc, caret), QTextCursor::KeepAnchor);
    setTextCursor(after);
    verticalScrollBar()->setValue(vertical);
    horizontalScrollBar()->setValue(horizontal);
    // The freed pieces lie between live blocks; give back the pages.
    ReleaseFreeHeap();
}

QString SendBox::Text() const {
    const QTextDocument& doc = *document();
    const int end = doc.characterCount();
    if (!m_paste) {
        return TextBetween(doc, 0, end);
    }
    const int at = m_paste->Cursor().position();
    QString text = TextBetween(doc, 0, at);
    text += m_paste->Rest();
    text += TextBetween(doc, at, end);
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
    if (text.size() > SteppedPaste::kStep) {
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
    m_paste.emplace(text, cursor);
    PasteStep(false);
}

void SendBox::PasteStep(bool all) {
    SteppedPaste& paste = *m_paste;
    // The caret follows the paste when it is where the paste goes.
    const QTextCursor caret = textCursor();
    const bool following = !caret.hasSelection() && caret.position() == paste.Cursor().position();
    m_storing = true;
    const bool done = paste.PutIn(all, InsertExact);
    m_storing = false;
    if (following) {
        setTextCursor(paste.Cursor());
        ensureCursorVisible();
    }
    if (!done) {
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
    const bool atSoft = back ? cursor.atBlockStart() && OpensWithSoftBreak(block)
                             : cursor.atBlockEnd() && OpensWithSoftBreak(block.next());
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
    QString text = TextBetween(*document(), cursor.selectionStart(), cursor.selectionEnd());
    // The copy stays while the program owns the selection (under X11 every
    // selection is one, Ctrl+A included): not with the slack of its growth.
    text.squeeze();
    auto* mime = new QMimeData;
    mime->setText(text);
    mime->setProperty(kCopiedFrom, QVariant::fromValue(static_cast<const void*>(this)));
    return mime;
}

} // namespace plat
