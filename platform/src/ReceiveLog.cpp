// SPDX-License-Identifier: MIT
#include "platform/ReceiveLog.h"

#include "platform/ChunkedText.h"
#include "platform/DisplayLineIndex.h"
#include "platform/Heap.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointF>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace plat {

namespace {

// The font's advances, fractional pixels included. Control characters are
// drawn as spaces, and measured so.
DisplayLineIndex::Measure AdvancesOf(const QFont& font) {
    return [measure = QFontMetricsF(font)](char32_t c) {
        if (c < 0x20) {
            return measure.horizontalAdvance(QLatin1Char(' '));
        }
        if (c <= 0xFFFF) {
            return measure.horizontalAdvance(QChar(static_cast<char16_t>(c)));
        }
        return measure.horizontalAdvance(QString::fromUcs4(&c, 1));
    };
}

} // namespace

struct ReceiveLog::Impl {
    Impl(double width, DisplayLineIndex::Measure measure) : lines(width, std::move(measure)) {}

    ChunkedText text;
    DisplayLineIndex lines;
    std::size_t caret = 0;
    std::size_t anchor = 0; // selection is [min(anchor, caret), max(...))
    int lineHeight = 14;
    int ascent = 11;
    bool scrollPending = false;

    std::size_t SelectionStart() const { return std::min(anchor, caret); }
    std::size_t SelectionEnd() const { return std::max(anchor, caret); }
    // Where a display line ends: where the next one starts, or the text's end.
    std::size_t LineEnd(std::size_t line) const {
        return line + 1 < lines.LineCount() ? lines.LineStart(line + 1) : text.Length();
    }
};

// The lines start out measured in the widget's inherited font; the log's own
// font, set below, lays them out again.
ReceiveLog::ReceiveLog(QWidget* parent)
    : QAbstractScrollArea(parent), m_impl(std::make_unique<Impl>(TextWidth(), AdvancesOf(font()))) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (parent) {
        font.setPixelSize(parent->font().pixelSize() > 0 ? parent->font().pixelSize() : 12);
    }
    setFont(font);
    setFrameShape(QFrame::StyledPanel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long lines wrap; there is nothing to scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    Rewrap();
}

// Where line 0's text starts: the left margin and the font's ascent.
QPointF ReceiveLog::TextOrigin(std::size_t line) const {
    return {kMargin, static_cast<double>(line) * m_impl->lineHeight + m_impl->ascent};
}

QString ReceiveLog::DisplayLine(std::size_t line) const {
    const Impl& d = *m_impl;
    if (line >= d.lines.LineCount()) {
        return {};
    }
    const std::size_t start = d.lines.LineStart(line);
    return d.text.Mid(start, d.LineEnd(line) - start);
}

double ReceiveLog::TextWidth() const {
    return std::max(1.0, viewport()->width() - 2 * kMargin);
}

int ReceiveLog::VisibleLines() const {
    return std::max(1, viewport()->height() / m_impl->lineHeight);
}

int ReceiveLog::ScrollMaximum() const {
    const auto lines = static_cast<long long>(m_impl->lines.LineCount());
    return static_cast<int>(std::clamp(lines - VisibleLines(), 0LL, 0x7FFFFFFFLL));
}

// Lines wrap by the font's own advances, so the last glyph of a line is
// never cut off by the view's edge.
void ReceiveLog::Rewrap() {
    Impl& d = *m_impl;
    const QFontMetrics metrics(font());
    d.lineHeight = std::max(1, metrics.height());
    d.ascent = metrics.ascent();
    const bool atBottom = IsAtBottom();
    d.lines.Relayout(TextWidth(), AdvancesOf(font()), d.text);
    if (atBottom) {
        ScrollToBottom();
    }
    viewport()->update();
}

void ReceiveLog::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        Rewrap();
    }
}

ReceiveLog::~ReceiveLog() = default;

std::size_t ReceiveLog::Length() const {
    return m_impl->text.Length();
}

QString ReceiveLog::Text() const {
    return m_impl->text.ToString();
}

void ReceiveLog::SetText(const QString& text) {
    m_impl->text.Clear();
    m_impl->lines.Clear();
    m_impl->caret = m_impl->anchor = 0;
    Append(text);
}

void ReceiveLog::Clear() {
    SetText(QString());
    // The text's chunks went back to the allocator; hand its free memory
    // back to the system, or a cleared log would keep what it ever held.
    ReleaseFreeHeap();
}

void ReceiveLog::Append(const QString& text, Wrap wrap) {
    Impl& d = *m_impl;
    const std::size_t offset = d.text.Length();
    // The caret goes to the end first, as the text is added there whatever
    // the operator had selected.
    d.caret = d.anchor = offset;
    d.text.Append(text);
    d.lines.Append(text, offset, wrap);
    d.caret = d.anchor = d.text.Length();
    ScrollToBottom();
    // The platform queues the scroll-to-bottom request; a queued repeat keeps
    // the view at the bottom even if something scrolled it meanwhile.
    if (!d.scrollPending) {
        d.scrollPending = true;
        QTimer::singleShot(0, this, [this] {
            m_impl->scrollPending = false;
            ScrollToBottom();
        });
    }
    viewport()->update();
}

std::size_t ReceiveLog::CaretPosition() const {
    return m_impl->caret;
}

void ReceiveLog::SetCaretPosition(std::size_t position) {
    m_impl->caret = m_impl->anchor = std::min(position, m_impl->text.Length());
    viewport()->update();
}

Wrap ReceiveLog::WrapAt(std::size_t position) const {
    return m_impl->lines.WrapAt(position);
}

std::size_t ReceiveLog::DisplayLineCount() const {
    return m_impl->lines.LineCount();
}

bool ReceiveLog::IsAtBottom() const {
    return verticalScrollBar()->value() == verticalScrollBar()->maximum();
}

void ReceiveLog::ScrollToBottom() {
    const int maximum = ScrollMaximum();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(VisibleLines());
    bar->setRange(0, maximum);
    bar->setValue(maximum);
}

void ReceiveLog::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    Impl& d = *m_impl;
    // Re-wrap once for a new width (the dialog has a fixed size, so this
    // happens when the control is first laid out).
    if (TextWidth() != d.lines.Width()) {
        Rewrap();
    }
    verticalScrollBar()->setPageStep(VisibleLines());
}

void ReceiveLog::scrollContentsBy(int, int) {
    viewport()->update();
}

void ReceiveLog::paintEvent(QPaintEvent* /*event*/) {
    Impl& d = *m_impl;
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().base());
    painter.setPen(palette().text().color());
    const std::size_t first = static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
    const std::size_t count = d.lines.LineCount();
    const std::size_t selStart = d.SelectionStart();
    const std::size_t selEnd = d.SelectionEnd();
    int y = 0;
    for (std::size_t line = first; line < count && y < viewport()->height(); ++line) {
        const std::size_t start = d.lines.LineStart(line);
        const std::size_t end = d.LineEnd(line);
        QString shown = d.text.Mid(start, end - start);
        // Breaks are not drawn; other control characters show as spaces.
        while (!shown.isEmpty() && (shown.back() == u'\n' || shown.back() == u'\r')) {
            shown.chop(1);
        }
        for (QChar& c : shown) {
            if (c.unicode() < 0x20) {
                c = QLatin1Char(' ');
            }
        }
        const auto xAt = [&](qsizetype at) {
            return kMargin +
                   d.lines.TextAdvance(QStringView(shown).left(std::min(at, shown.size())));
        };
        if (selStart < selEnd && selStart < end && selEnd > start) {
            const double x0 = xAt(static_cast<qsizetype>(std::max(selStart, start) - start));
            const double x1 = xAt(static_cast<qsizetype>(std::min(selEnd, end) - start));
            painter.fillRect(QRectF(x0, y, std::max(x1 - x0, 3.0), d.lineHeight),
                             palette().highlight());
        }
        painter.drawText(QPointF(kMargin, y + d.ascent), shown);
        if (hasFocus() && d.caret >= start &&
            (d.caret < end || (line + 1 == count && d.caret == end))) {
            // Spaces between bytes may reach past the edge; the caret after
            // them stays in sight.
            const double x =
                std::min(xAt(static_cast<qsizetype>(d.caret - start)), viewport()->width() - 1.0);
            painter.drawLine(QPointF(x, y), QPointF(x, y + d.lineHeight - 1));
        }
        y += d.lineHeight;
    }
}

void ReceiveLog::mousePressEvent(QMouseEvent* event) {
    Impl& d = *m_impl;
    setFocus(Qt::MouseFocusReason);
    const int row = static_cast<int>(event->position().y()) / d.lineHeight;
    const std::size_t line =
        std::min(static_cast<std::size_t>(std::max(0, verticalScrollBar()->value() + row)),
                 d.lines.LineCount() - 1);
    const std::size_t start = d.lines.LineStart(line);
    const QString shown = DisplayLine(line);
    // The caret goes before the first character whose middle lies right of
    // the click.
    const double x = event->position().x() - kMargin;
    std::size_t position = start;
    double left = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i] == u'\n' || shown[i] == u'\r') {
            break;
        }
        const double advance = d.lines.TextAdvance(QStringView(shown).mid(i, 1));
        if (left + advance / 2 > x) {
            break;
        }
        left += advance;
        position = start + static_cast<std::size_t>(i) + 1;
    }
    d.caret = position;
    if (!(event->modifiers() & Qt::ShiftModifier)) {
        d.anchor = position;
    }
    viewport()->update();
}

void ReceiveLog::ReplaceSelection(const QString& text) {
    Impl& d = *m_impl;
    const std::size_t start = d.SelectionStart();
    const std::size_t end = d.SelectionEnd();
    const int scroll = verticalScrollBar()->value();
    if (start == d.text.Length()) {
        // Typing at the end: no rebuild; it wraps as the text before it.
        d.text.Append(text);
        d.lines.Append(text, start);
    } else {
        // The operator edits inside the log: only the chunks and the display
        // lines the edit touches change.
        d.text.Replace(start, end, text);
        d.lines.Replace(d.text, start, end - start, static_cast<std::size_t>(text.size()));
    }
    d.caret = d.anchor = start + static_cast<std::size_t>(text.size());
    verticalScrollBar()->setRange(0, ScrollMaximum());
    verticalScrollBar()->setValue(scroll);
    EnsureCaretVisible();
    viewport()->update();
}

void ReceiveLog::EnsureCaretVisible() {
    Impl& d = *m_impl;
    const int line = static_cast<int>(d.lines.LineOf(d.caret));
    const int visible = VisibleLines();
    QScrollBar* bar = verticalScrollBar();
    if (line < bar->value()) {
        bar->setValue(line);
    } else if (line >= bar->value() + visible) {
        bar->setValue(line - visible + 1);
    }
}

void ReceiveLog::MoveCaret(std::size_t position, bool extend) {
    Impl& d = *m_impl;
    d.caret = std::min(position, d.text.Length());
    if (!extend) {
        d.anchor = d.caret;
    }
    EnsureCaretVisible();
    viewport()->update();
}

void ReceiveLog::keyPressEvent(QKeyEvent* event) {
    if (HandleClipboardKey(event) || HandleEditingKey(event) || HandleMovementKey(event)) {
        return;
    }
    const QString typed = event->text();
    if (!typed.isEmpty() && typed.at(0).isPrint() &&
        !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        ReplaceSelection(typed);
        return;
    }
    // Esc and the rest go on to the dialog.
    event->ignore();
}

bool ReceiveLog::HandleClipboardKey(QKeyEvent* event) {
    Impl& d = *m_impl;
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut)) {
        if (d.SelectionStart() < d.SelectionEnd()) {
            QApplication::clipboard()->setText(
                d.text.Mid(d.SelectionStart(), d.SelectionEnd() - d.SelectionStart()));
            if (event->matches(QKeySequence::Cut)) {
                ReplaceSelection(QString());
            }
        }
        return true;
    }
    if (event->matches(QKeySequence::Paste)) {
        ReplaceSelection(QApplication::clipboard()->text());
        return true;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        d.anchor = 0;
        d.caret = d.text.Length();
        viewport()->update();
        return true;
    }
    return false;
}

// Enter, Backspace and Delete; a line break "\r\n" goes as one.
bool ReceiveLog::HandleEditingKey(QKeyEvent* event) {
    Impl& d = *m_impl;
    const bool hasSelection = d.SelectionStart() < d.SelectionEnd();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A new line, as in any multi-line edit; Enter does not end the dialog here.
        ReplaceSelection(QStringLiteral("\r\n"));
        return true;
    case Qt::Key_Backspace:
        if (!hasSelection && d.caret > 0) {
            std::size_t back = 1;
            if (d.caret >= 2 && d.text.At(d.caret - 1) == u'\n' &&
                d.text.At(d.caret - 2) == u'\r') {
                back = 2;
            }
            d.anchor = d.caret - back;
        }
        ReplaceSelection(QString());
        return true;
    case Qt::Key_Delete:
        if (!hasSelection && d.caret < d.text.Length()) {
            std::size_t ahead = 1;
            if (d.text.At(d.caret) == u'\r' && d.text.At(d.caret + 1) == u'\n') {
                ahead = 2;
            }
            d.anchor = d.caret + ahead;
        }
        ReplaceSelection(QString());
        return true;
    default:
        return false;
    }
}

// The caret's line without its line break: where Home and End go.
std::pair<std::size_t, std::size_t> ReceiveLog::CaretLineBounds() const {
    const Impl& d = *m_impl;
    const std::size_t line = d.lines.LineOf(d.caret);
    const std::size_t lineStart = d.lines.LineStart(line);
    std::size_t lineEnd = d.LineEnd(line);
    while (lineEnd > lineStart &&
           (d.text.At(lineEnd - 1) == u'\n' || d.text.At(lineEnd - 1) == u'\r')) {
        --lineEnd;
    }
    return {lineStart, lineEnd};
}

// Arrows, Home and End move the caret (Shift extends the selection); the
// vertical keys and the page keys scroll the view.
bool ReceiveLog::HandleMovementKey(QKeyEvent* event) {
    Impl& d = *m_impl;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    QScrollBar* bar = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Left:
        MoveCaret(d.caret > 0 ? d.caret - 1 : 0, shift);
        return true;
    case Qt::Key_Right:
        MoveCaret(d.caret + 1, shift);
        return true;
    case Qt::Key_Home:
        if (control) {
            MoveCaret(0, shift);
            bar->setValue(0);
        } else {
            MoveCaret(CaretLineBounds().first, shift);
        }
        return true;
    case Qt::Key_End:
        if (control) {
            MoveCaret(d.text.Length(), shift);
            bar->setValue(bar->maximum());
        } else {
            MoveCaret(CaretLineBounds().second, shift);
        }
        return true;
    case Qt::Key_PageUp:
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        return true;
    case Qt::Key_PageDown:
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return true;
    case Qt::Key_Up:
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return true;
    case Qt::Key_Down:
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return true;
    default:
        return false;
    }
}

void ReceiveLog::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const std::size_t anchor = m_impl->anchor;
    mousePressEvent(event);
    m_impl->anchor = anchor;
    viewport()->update();
}

} // namespace plat
