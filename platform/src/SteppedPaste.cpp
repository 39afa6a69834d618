// SPDX-License-Identifier: MIT
#include "platform/SteppedPaste.h"

#include <QElapsedTimer>

#include <algorithm>

namespace plat {

namespace {

// How long one turn of the event loop puts text in. The card's poll runs
// on the same thread, and the card's receive buffer fills while it waits:
// a turn must stay far below the time that buffer lasts at the card's line
// rate (figures in docs/performance.md, "Send box").
constexpr qint64 kTurnMs = 8;

} // namespace

qsizetype SteppedPaste::StepEnd(const QString& text, qsizetype start) {
    qsizetype end = std::min(start + kStep, text.size());
    if (end < text.size()) {
        if (text[end - 1] == QLatin1Char('\r') && text[end] == QLatin1Char('\n')) {
            ++end;
        } else if (text[end - 1].isHighSurrogate()) {
            --end;
        }
    }
    return end;
}

bool SteppedPaste::PutIn(bool all, const Insert& insert) {
    QElapsedTimer turn;
    turn.start();
    m_cursor.beginEditBlock();
    do {
        const qsizetype end = StepEnd(m_text, m_done);
        insert(m_cursor, m_text.mid(m_done, end - m_done));
        m_done = end;
    } while (m_done < m_text.size() && (all || turn.elapsed() < kTurnMs));
    m_cursor.endEditBlock();
    return m_done == m_text.size();
}

} // namespace plat
