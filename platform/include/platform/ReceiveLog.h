// SPDX-License-Identifier: MIT
// The receive log control: a light view over a chunked text buffer. Appending
// costs the same whatever the log already holds, also for one ever-growing
// line (long lines wrap into display lines; the text itself stays exact).
// The operator can select, copy and also edit the text, as in any multi-line
// edit; Enter is a new line. Received bytes in hexadecimal form wrap only
// between bytes; what the operator types wraps as the text around it.
#pragma once

#include "platform/DisplayLineIndex.h"

#include <QAbstractScrollArea>
#include <QPointF>
#include <QString>

#include <cstddef>
#include <memory>
#include <utility>

namespace plat {

class ReceiveLog : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ReceiveLog(QWidget* parent = nullptr);
    ~ReceiveLog() override;

    // Length of the text in UTF-16 code units.
    std::size_t Length() const;
    QString Text() const;
    // Replaces the whole text; caret at the end.
    void SetText(const QString& text);
    void Clear();
    // Adds text at the end whatever the caret or selection, not undoable,
    // and leaves the view at the bottom. The text keeps its wrap at every
    // width, whatever is appended after it.
    void Append(const QString& text, Wrap wrap = Wrap::AnyCharacter);

    // Caret position in UTF-16 code units (operator's place in the text).
    std::size_t CaretPosition() const;
    void SetCaretPosition(std::size_t position);
    // The view is scrolled to its last display line.
    bool IsAtBottom() const;
    // How the character at `position` wraps.
    Wrap WrapAt(std::size_t position) const;
    // Display lines the text occupies at the current width.
    std::size_t DisplayLineCount() const;
    // One display line's text, its line break included.
    QString DisplayLine(std::size_t line) const;
    // Where the text of a display line starts (baseline), counted from the
    // first line on the view.
    QPointF TextOrigin(std::size_t line) const;

    void ScrollToBottom();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;

private:
    static constexpr double kMargin = 2; // left and right of the text

    // Measures the font and lays the whole text out again.
    void Rewrap();
    // The width lines wrap at, and the lines the view shows whole (at least one).
    double TextWidth() const;
    int VisibleLines() const;
    // The scroll bar's maximum: the first line shown with the last at the bottom.
    int ScrollMaximum() const;
    // The operator's edits: replaces the selection (or inserts at the caret).
    void ReplaceSelection(const QString& text);
    void MoveCaret(std::size_t position, bool extend);
    void EnsureCaretVisible();
    // keyPressEvent's parts; each returns true when it took the key.
    bool HandleClipboardKey(QKeyEvent* event);
    bool HandleEditingKey(QKeyEvent* event);
    bool HandleMovementKey(QKeyEvent* event);
    std::pair<std::size_t, std::size_t> CaretLineBounds() const;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace plat
