// SPDX-License-Identifier: MIT
// The Qt event glue of a dialog: keys, close box, painting and the events
// that carry messages from other threads.
#include "DialogState.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

namespace plat {

DialogWindow::DialogWindow(Dialog& dialog, QWidget* parent) : QDialog(parent), m_dialog(dialog) {}

bool DialogWindow::event(QEvent* event) {
    // Every event passes EventReceived first, including those the sink handed over.
    EventReceived(event);
    if (event->type() == WakeEvent) {
        // Synchronous requests from worker threads are served here and the event goes no further.
        if (auto* sink = dynamic_cast<DialogSink*>(m_dialog.Handle().Sink())) {
            sink->ServeRequests();
        }
        return true;
    }
    if (event->type() == PostedEvent) {
        auto* posted = static_cast<PostedMessageEvent*>(event);
        // A posted message runs on the user-interface thread; its return value is dropped.
        m_dialog.Dispatch(posted->m_message, posted->m_wParam, posted->m_lParam);
        return true;
    }
    return QDialog::event(event);
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Only unmodified or keypad keys are taken here; everything else goes to QDialog.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (key == Qt::Key_Escape) {
            // Escape becomes a click on Cancel, so a map entry or OnCancel decides whether the
            // dialog ends.
            m_dialog.Dispatch(msg::Command, MakeCommandParam(IdCancel, notify::Clicked), 0);
            return;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // A focused push button takes Enter itself; elsewhere it is the
            // default button or OK.
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                button->click();
                return;
            }
            // The first enabled default button in child order takes Enter.
            for (auto* button : findChildren<QPushButton*>()) {
                if (button->isDefault() && button->isEnabled()) {
                    button->click();
                    return;
                }
            }
            m_dialog.Dispatch(msg::Command, MakeCommandParam(IdOk, notify::Clicked), 0);
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    // The close box is Cancel; the dialog decides whether to end.
    event->ignore();
    m_dialog.Dispatch(msg::Command, MakeCommandParam(IdCancel, notify::Clicked), 0);
}

void DialogWindow::reject() {
    // QDialog's own reject and accept would close the window, so both become commands to the
    // dialog.
    m_dialog.Dispatch(msg::Command, MakeCommandParam(IdCancel, notify::Clicked), 0);
}

void DialogWindow::accept() {
    m_dialog.Dispatch(msg::Command, MakeCommandParam(IdOk, notify::Clicked), 0);
}

void DialogWindow::done(int result) {
    // EndDialog records the result and marks the dialog ended before finishing the window.
    m_dialog.EndDialog(result);
}

void DialogWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    // The flag limits PaintIcon to the paint message's handler, while this paint event is active.
    m_inPaint = true;
    m_dialog.Dispatch(msg::Paint, 0, 0);
    m_inPaint = false;
}

void DialogWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        // Repaints after minimizing or restoring, so paint handlers can draw according to
        // IsMinimized.
        update();
    }
}

void DialogWindow::PaintIcon(const QIcon& icon) {
    if (!m_inPaint || icon.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int iconWidth = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const int iconHeight = iconWidth;
    // The + 1 rounds an odd margin up: a width of 101 with a 32 px icon gives x = 35.
    const int x = (width() - iconWidth + 1) / 2;
    const int y = (height() - iconHeight + 1) / 2;
    icon.paint(&painter, x, y, iconWidth, iconHeight);
}

} // namespace plat
