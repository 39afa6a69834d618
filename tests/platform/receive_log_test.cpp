// SPDX-License-Identifier: MIT
// The receive log: the append rule (always at the end, view at the bottom,
// caret wherever it was), editing as in any multi-line edit, and display
// lines as the view shows them.
#include "platform/ReceiveLog.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

TEST(ReceiveLog, AppendsAtTheEndWhateverTheCaretAndStaysAtTheBottom) {
    plat::ReceiveLog log;
    log.resize(300, 120);
    log.show();
    for (int i = 0; i < 50; ++i)
        log.Append(QStringLiteral("Uart[0]: line %1\r\n").arg(i));
    const QString before = log.Text();
    log.SetCaretPosition(0); // the operator clicked at the start
    log.verticalScrollBar()->setValue(0);
    log.Append(QStringLiteral("tail"));
    EXPECT_EQ(log.Text(), before + QStringLiteral("tail"));
    EXPECT_EQ(log.CaretPosition(), log.Length());
    EXPECT_TRUE(log.IsAtBottom());
    EXPECT_GT(log.verticalScrollBar()->value(), 0);
    // The queued scroll request also lands at the bottom.
    log.verticalScrollBar()->setValue(0);
    log.Append(QString());
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.IsAtBottom());
}

TEST(ReceiveLog, SetTextAndClear) {
    plat::ReceiveLog log;
    log.SetText(QStringLiteral("a\r\nb"));
    EXPECT_EQ(log.Text(), QStringLiteral("a\r\nb"));
    EXPECT_EQ(log.Length(), 4u);
    log.Clear();
    EXPECT_EQ(log.Length(), 0u);
    EXPECT_EQ(log.DisplayLineCount(), 1u);
    log.Append(QStringLiteral("x"));
    EXPECT_EQ(log.Text(), QStringLiteral("x"));
}

TEST(ReceiveLog, RewrapsForItsWidthAndKeepsTheText) {
    plat::ReceiveLog log;
    log.resize(200, 100);
    log.show();
    const QString hex = QString(QStringLiteral("41 ")).repeated(2000);
    log.Append(hex);
    const std::size_t narrow = log.DisplayLineCount();
    EXPECT_GT(narrow, 1u);
    log.resize(400, 100);
    QCoreApplication::processEvents();
    EXPECT_LT(log.DisplayLineCount(), narrow);
    EXPECT_EQ(log.Text(), hex);
    EXPECT_TRUE(log.IsAtBottom());
}

void Key(QWidget& widget, int key, const QString& text = QString(),
         Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&widget, &press);
}

TEST(ReceiveLog, TheOperatorCanEditLikeInAnyMultiLineEdit) {
    plat::ReceiveLog log;
    log.resize(300, 120);
    log.show();
    log.Append(QStringLiteral("AB\r\nCD"));
    // Typing in the middle, Enter as a new line, Backspace over a line break.
    log.SetCaretPosition(1);
    Key(log, Qt::Key_X, QStringLiteral("x"));
    EXPECT_EQ(log.Text(), QStringLiteral("AxB\r\nCD"));
    Key(log, Qt::Key_Return);
    EXPECT_EQ(log.Text(), QStringLiteral("Ax\r\nB\r\nCD"));
    EXPECT_EQ(log.CaretPosition(), 4u);
    Key(log, Qt::Key_Backspace);
    EXPECT_EQ(log.Text(), QStringLiteral("AxB\r\nCD"));
    log.SetCaretPosition(3);
    Key(log, Qt::Key_Delete);
    EXPECT_EQ(log.Text(), QStringLiteral("AxBCD"));
    // Select all and type: the text is replaced.
    Key(log, Qt::Key_A, QString(), Qt::ControlModifier);
    Key(log, Qt::Key_Z, QStringLiteral("z"));
    EXPECT_EQ(log.Text(), QStringLiteral("z"));
    // Received text still goes to the end, after the operator's.
    log.SetCaretPosition(0);
    log.Append(QStringLiteral("!"));
    EXPECT_EQ(log.Text(), QStringLiteral("z!"));
    // Esc is not the log's: it goes on to the dialog.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&log, &esc);
    EXPECT_FALSE(esc.isAccepted());
}

TEST(ReceiveLog, HomeEndAndShiftMoveWithinTheLineAndTheClipboardTakesTheSelection) {
    plat::ReceiveLog log;
    log.resize(300, 120);
    log.show();
    log.Append(QStringLiteral("first\r\nsecond\r\nthird"));
    // Home and End stop at the line's own text, not at its line break.
    log.SetCaretPosition(10); // inside "second"
    Key(log, Qt::Key_End);
    EXPECT_EQ(log.CaretPosition(), 13u);
    Key(log, Qt::Key_Home);
    EXPECT_EQ(log.CaretPosition(), 7u);
    Key(log, Qt::Key_End, QString(), Qt::ControlModifier);
    EXPECT_EQ(log.CaretPosition(), log.Length());
    Key(log, Qt::Key_Home, QString(), Qt::ControlModifier);
    EXPECT_EQ(log.CaretPosition(), 0u);

    // Shift extends a selection that copy, cut and paste then act on.
    log.SetCaretPosition(7);
    Key(log, Qt::Key_End, QString(), Qt::ShiftModifier);
    Key(log, Qt::Key_C, QString(), Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("second"));
    EXPECT_EQ(log.Text(), QStringLiteral("first\r\nsecond\r\nthird"));
    Key(log, Qt::Key_Left, QString(), Qt::ShiftModifier);
    Key(log, Qt::Key_X, QString(), Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("secon"));
    EXPECT_EQ(log.Text(), QStringLiteral("first\r\nd\r\nthird"));
    log.SetCaretPosition(0);
    Key(log, Qt::Key_V, QString(), Qt::ControlModifier);
    EXPECT_EQ(log.Text(), QStringLiteral("seconfirst\r\nd\r\nthird"));
}

// The operator's key and Backspace in a long hex log as the view shows it,
// with its font's own advances: the display lines are those of the same
// text shown afresh, and joined they are the text.
TEST(ReceiveLog, AKeyInTheMiddleOfALongHexLogLeavesTheLinesOfAFreshLayout) {
    const QString hex = QStringLiteral("55 41 52 54 20 ").repeated(20000);
    plat::ReceiveLog log;
    log.resize(380, 260);
    log.show();
    log.Append(hex, plat::Wrap::BetweenBytes);
    const std::size_t middle = log.Length() / 2;
    log.SetCaretPosition(middle);
    Key(log, Qt::Key_X, QStringLiteral("x"));
    Key(log, Qt::Key_Y, QStringLiteral("y"));
    Key(log, Qt::Key_Backspace);
    EXPECT_EQ(log.CaretPosition(), middle + 1);

    plat::ReceiveLog shown;
    shown.resize(380, 260);
    shown.show();
    shown.Append(log.Text(), plat::Wrap::BetweenBytes);
    ASSERT_EQ(log.Text(), QString(hex).insert(static_cast<qsizetype>(middle), u'x'));
    ASSERT_EQ(log.DisplayLineCount(), shown.DisplayLineCount());
    QString joined;
    for (std::size_t line = 0; line < log.DisplayLineCount(); ++line) {
        ASSERT_EQ(log.DisplayLine(line), shown.DisplayLine(line)) << line;
        joined += log.DisplayLine(line);
    }
    EXPECT_EQ(joined, log.Text());
}

} // namespace
