// SPDX-License-Identifier: MIT
// The send box on a private X server (Xvfb), where every selection is owned
// and its copy held for other programs: the copy is given up when the
// selection goes away, and only the box's own.
#include "platform/SendBox.h"

#include "xvfb_display.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>

#include <gtest/gtest.h>

namespace {

bool g_onX = false;

QString HeldSelection() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard->ownsSelection() ? clipboard->text(QClipboard::Selection) : QString();
}

void Key(QWidget& widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(&widget, &press);
}

// As the operator selects all: the selection's copy is made here (a
// selection made by the program is none).
void SelectAll(plat::SendBox& box) {
    Key(box, Qt::Key_A, Qt::ControlModifier);
}

void Collapse(plat::SendBox& box) {
    QTextCursor cursor = box.textCursor();
    cursor.clearSelection();
    box.setTextCursor(cursor);
}

TEST(SendBoxWindow, TheSelectionCopyGoesWithTheSelection) {
    if (!g_onX) {
        GTEST_SKIP() << "no Xvfb";
    }
    ASSERT_TRUE(QGuiApplication::clipboard()->supportsSelection());
    plat::SendBox first;
    plat::SendBox second;
    first.show();
    second.show();

    // Deleted: nothing is left to copy from.
    first.SetText(QString(100'000, QLatin1Char('a')));
    SelectAll(first);
    EXPECT_EQ(HeldSelection().size(), 100'000);
    Key(first, Qt::Key_Delete);
    EXPECT_TRUE(first.Text().isEmpty());
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsSelection());

    // Another box's selection is not given up when this one's goes away; the
    // caret moved off a selection gives it up.
    first.SetText(QStringLiteral("one"));
    SelectAll(first);
    second.SetText(QStringLiteral("two"));
    SelectAll(second);
    EXPECT_EQ(HeldSelection(), QStringLiteral("two"));
    Collapse(first);
    EXPECT_EQ(HeldSelection(), QStringLiteral("two"));
    Collapse(second);
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsSelection());

    // A copy someone else holds is left alone.
    SelectAll(second);
    QGuiApplication::clipboard()->setText(QStringLiteral("mine"), QClipboard::Selection);
    Collapse(second);
    EXPECT_EQ(HeldSelection(), QStringLiteral("mine"));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const auto display = testsupport::UseXvfbForQt(GTEST_FLAG_GET(list_tests));
    g_onX = display && display->Ok();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
