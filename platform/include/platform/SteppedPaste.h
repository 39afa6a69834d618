// SPDX-License-Identifier: MIT
// A big text put into a document in steps, so that the event loop turns
// between them and timers (the card's poll) and the window keep going.
#pragma once

#include <QString>
#include <QStringView>
#include <QTextCursor>

#include <functional>

namespace plat {

class SteppedPaste {
public:
    // A text longer than this goes in in steps of this many characters:
    // small enough that a turn ends close to its time bound.
    static constexpr qsizetype kStep = 8 * 1024;

    // Puts a step of text in at the cursor.
    using Insert = std::function<void(QTextCursor& cursor, const QString& step)>;

    SteppedPaste(QString text, QTextCursor cursor) : m_text(std::move(text)), m_cursor(cursor) {}

    // Puts in steps for one turn of the event loop, or all that is left;
    // true once the whole text is in.
    bool PutIn(bool all, const Insert& insert);
    // Where the rest goes.
    const QTextCursor& Cursor() const { return m_cursor; }
    // What is not in yet.
    QStringView Rest() const { return QStringView(m_text).mid(m_done); }

    // Where the step that starts at `start` of `text` ends: not inside a
    // CR LF pair (one break) nor a surrogate pair.
    static qsizetype StepEnd(const QString& text, qsizetype start);

private:
    QString m_text;
    qsizetype m_done = 0;
    QTextCursor m_cursor;
};

} // namespace plat
