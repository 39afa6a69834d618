// SPDX-License-Identifier: MIT
// The send box control: a multi-line edit whose text is exactly what was put
// in. A plain text document turns every line break into its own paragraph
// break and reads back "\n" for all of them (and a space for a no-break
// space); here each paragraph remembers the break that opened it, so a lone
// CR or LF, CR LF, U+2028 and U+2029 come back as they went in. Enter types
// CR LF, as in any edit box of the dialog. A long line is held as pieces
// joined by soft breaks that read back as nothing, so that only the pieces
// in view are ever laid out; keys step over a soft break as over nothing.
// Small edits can be undone; an edit of more than 64 Ki characters (a big
// paste, deleting a big selection) cannot, and drops the history before it,
// so that the memory of text once held goes back when it is gone.
// A big paste goes into the box in steps between which the event loop runs,
// so that timers (the card's poll) and the window keep going; the box's
// Text() holds all of it from the start, and a key, click or input in the
// box meanwhile first puts in the rest.
#pragma once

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
    int PositionOfTextOffset(qsizetype offset) const;
    QString TextBetween(int from, int to) const;
    void StepOverSoftBreak(const QKeyEvent* event);
    static void InsertExact(QTextCursor& cursor, const QString& text);
    static void InsertRun(QTextCursor& cursor, const QString& run);
    static void InsertBreak(QTextCursor& cursor, const QString& lineBreak);

    bool m_storing = false;
    qsizetype m_removedSinceStored = 0;

    struct Paste {
        QString text;
        qsizetype done = 0;
        QTextCursor cursor; // where the rest goes
    };
    std::optional<Paste> m_paste;
    QTimer m_pasteTimer;
};

} // namespace plat
