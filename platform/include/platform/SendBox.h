// SPDX-License-Identifier: MIT
// The send box control: a multi-line edit whose text is exactly what was put
// in, every line break as it went in (src/BreakEncoding.h), where a plain
// text document reads back "\n" for all of them (and a space for a no-break
// space). Enter types CR LF, as in any edit box of the dialog. A long line
// is held as pieces joined by soft breaks; keys step over a soft break as
// over nothing. Small edits can be undone; an edit of more than
// kLargestUndoableEdit characters (a big paste, deleting a big selection)
// cannot, and drops the history before it, so that the memory of text once
// held goes back when it is gone. A big paste goes into the box in steps
// (SteppedPaste); the box's Text() holds all of it from the start, and a
// key, click or input in the box meanwhile first puts in the rest.
#pragma once

#include "platform/SteppedPaste.h"

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <QTimer>

#include <functional>
#include <optional>

namespace plat {

class SendBox : public QPlainTextEdit {
    Q_OBJECT
public:
    // The edit history holds every character inserted and removed, and the
    // document keeps removed text while there is a history, both for as long
    // as the box lives: an edit larger than this runs without history (and
    // drops what was there), and once this much was removed the text is
    // stored anew, so that what the box holds is about what it shows.
    static constexpr int kLargestUndoableEdit = 64 * 1024;

    explicit SendBox(QWidget* parent = nullptr);

    QString Text() const;
    // Replaces the whole text; not undoable.
    void SetText(const QString& text);
    // Inserts at the caret, replacing a selection, as a paste does; a big
    // text in steps.
    void InsertText(const QString& text);
    // Whether a big paste is still going in.
    bool Pasting() const { return m_paste.has_value(); }
    // Puts the rest of a big paste in at once.
    void FinishPaste();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    void WithHistoryIfSmall(qsizetype inserted, const std::function<void()>& edit);
    void DropHistory();
    void BeginPaste(const QString& text);
    void PasteStep(bool all);
    void GiveUpSelectionCopy();
    void StepOverSoftBreak(const QKeyEvent* event);

    bool m_storing = false;
    qsizetype m_removedSinceStored = 0;

    std::optional<SteppedPaste> m_paste;
    QTimer m_pasteTimer;
};

} // namespace plat
