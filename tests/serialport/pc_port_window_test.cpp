// SPDX-License-Identifier: MIT
// The PC port's message boxes through the real window system: the main
// dialog runs modally on a private X server, the operator's clicks and keys
// come from xdotool, and every box must close by mouse and by Return while
// Esc afterwards still reaches the dialog.
#include "CaddisDlg.h"
#include "SerialPort.h"
#include "platform/CodePage.h"
#include "platform/QtReporter.h"
#include "resource.h"

#include "pty_pair.h"
#include "qt_wait.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PumpUntil;

namespace {

testsupport::XvfbDisplay* g_display = nullptr;

using Uart = testsupport::LinkedPtyPair;

// The visible box with this caption, if any.
QMessageBox* FindBox(const QString& caption) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible() && box->windowTitle() == caption) {
            return box;
        }
    }
    return nullptr;
}

int CountBoxes() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible()) {
            ++count;
        }
    }
    return count;
}

bool Xdo(const std::string& arguments) {
    return testsupport::XdoTool(g_display->Name(), arguments);
}

// A real pointer click in the middle of the box's OK button.
bool ClickOk(QMessageBox* box) {
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    if (ok == nullptr) {
        return false;
    }
    const QPoint at = ok->mapToGlobal(ok->rect().center());
    return Xdo("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
               " click 1");
}

// There is no window manager on the private server: give a new window the
// keyboard as one would, then wait until the program knows it has it.
bool FocusLikeAWindowManager(QWidget* window) {
    return Xdo("windowfocus --sync " + std::to_string(window->winId())) &&
           PumpUntil([window] { return window->isActiveWindow(); }, 5s);
}

class PcPortWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (g_display == nullptr || !g_display->Ok()) {
            GTEST_SKIP() << "no Xvfb";
        }
        ASSERT_FALSE(m_dir.empty());
        setenv("CARDSIM_PTY_DIR", m_dir.c_str(), 1);
        ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
        plat::SetReporter(&m_reporter);
    }
    void TearDown() override {
        plat::SetReporter(nullptr);
        unsetenv("CARDSIM_PTY_DIR");
        plat::SetAnsiCodePage({});
    }

    // Selects the port whose tool tip is `path` and opens it.
    static void Open(CCaddisDlg& dlg, const std::string& path) {
        for (int i = 0; i < dlg.ListCount(IDC_PC_PORT); ++i) {
            if (dlg.ListTip(IDC_PC_PORT, i) == QString::fromStdString(path)) {
                dlg.ListSelect(IDC_PC_PORT, i);
            }
        }
        qobject_cast<QAbstractButton*>(dlg.Item(IDC_PC_OPEN))->click();
    }

    plat::QtMessageReporter m_reporter;
    testsupport::TempDir m_tmp{"pc-window"};
    std::string m_dir = m_tmp.path.string();
};

// The far end of the open port goes away twice: each time the engine's "错误"
// box comes up from the worker while the dialog runs modally. The first is
// closed with a click on OK, the second with Return; then Esc ends the dialog.
TEST_F(PcPortWindowTest, WorkerBoxClosesByClickAndByReturnAndEscReachesTheDialog) {
    CCaddisDlg dlg;
    bool scenarioDone = false;
    const auto scenario = [&] {
        ASSERT_TRUE(
            PumpUntil([&] { return dlg.Window() != nullptr && dlg.Window()->isVisible(); }, 10s));
        ASSERT_TRUE(FocusLikeAWindowManager(dlg.Window()));
        Uart first(m_dir, "card0-uart0");
        dlg.FillPcPortList();
        Open(dlg, first.link);
        ASSERT_TRUE(dlg.m_serialPort->IsPortOpen());
        first.CloseMaster();
        ASSERT_TRUE(PumpUntil([] { return FindBox("错误") != nullptr; }, 10s));
        QPointer<QMessageBox> box = FindBox("错误");
        EXPECT_TRUE(FocusLikeAWindowManager(box)) << "the box cannot take the keyboard";
        ASSERT_TRUE(ClickOk(box));
        EXPECT_TRUE(PumpUntil([&] { return box.isNull() || !box->isVisible(); }, 5s))
            << "a click on OK did not close the box";

        // Closing the failed port and opening another that fails the same way.
        qobject_cast<QAbstractButton*>(dlg.Item(IDC_PC_OPEN))->click();
        ASSERT_TRUE(PumpUntil([&] { return !dlg.m_serialPort->IsPortOpen(); }, 5s));
        Uart second(m_dir, "card0-uart1");
        dlg.FillPcPortList();
        Open(dlg, second.link);
        ASSERT_TRUE(dlg.m_serialPort->IsPortOpen());
        second.CloseMaster();
        ASSERT_TRUE(PumpUntil([] { return FindBox("错误") != nullptr; }, 10s));
        box = FindBox("错误");
        ASSERT_TRUE(FocusLikeAWindowManager(box)) << "the box cannot take the keyboard";
        ASSERT_TRUE(Xdo("key Return"));
        EXPECT_TRUE(PumpUntil([&] { return box.isNull() || !box->isVisible(); }, 5s))
            << "Return did not close the box";
        EXPECT_EQ(CountBoxes(), 0);

        // Back in the dialog, Esc ends it.
        ASSERT_TRUE(PumpUntil([&] { return dlg.Window()->isActiveWindow(); }, 5s))
            << "the dialog did not get the keyboard back";
        ASSERT_TRUE(Xdo("key Escape"));
        EXPECT_TRUE(PumpUntil([&] { return !dlg.IsOpen(); }, 5s)) << "Esc did not reach the dialog";
        scenarioDone = true;
    };
    QTimer::singleShot(0, [&] {
        scenario();
        // Whatever happened, the modal run ends.
        if (dlg.IsOpen()) {
            dlg.EndDialog(-1);
        }
    });
    const int result = dlg.DoModal();
    EXPECT_TRUE(scenarioDone);
    EXPECT_EQ(result, plat::IdCancel);
}

// The dialog's own boxes (a send with the port closed) close the same ways.
TEST_F(PcPortWindowTest, DialogBoxClosesByClickAndByReturn) {
    CCaddisDlg dlg;
    int closedByClick = 0;
    int closedByReturn = 0;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(
            PumpUntil([&] { return dlg.Window() != nullptr && dlg.Window()->isVisible(); }, 10s));
        ASSERT_TRUE(FocusLikeAWindowManager(dlg.Window()));
        for (const bool byClick : {true, false}) {
            // The box is modal: the operator's action is scheduled before it opens.
            QTimer::singleShot(0, [&, byClick] {
                if (!PumpUntil([] { return FindBox("提示") != nullptr; }, 10s)) {
                    return;
                }
                QPointer<QMessageBox> box = FindBox("提示");
                if (!FocusLikeAWindowManager(box)) {
                    return;
                }
                if (byClick ? ClickOk(box) : Xdo("key Return")) {
                    if (PumpUntil([&] { return box.isNull() || !box->isVisible(); }, 5s)) {
                        ++(byClick ? closedByClick : closedByReturn);
                    }
                }
            });
            qobject_cast<QAbstractButton*>(dlg.Item(IDC_PC_SEND))->click();
        }
        ASSERT_TRUE(PumpUntil([&] { return dlg.Window()->isActiveWindow(); }, 5s))
            << "the dialog did not get the keyboard back; closed by click " << closedByClick
            << ", by Return " << closedByReturn;
        ASSERT_TRUE(Xdo("key Escape"));
        PumpUntil([&] { return !dlg.IsOpen(); }, 5s);
        if (dlg.IsOpen()) {
            dlg.EndDialog(-1);
        }
    });
    EXPECT_EQ(dlg.DoModal(), plat::IdCancel);
    EXPECT_EQ(closedByClick, 1);
    EXPECT_EQ(closedByReturn, 1);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const auto display = testsupport::UseXvfbForQt(GTEST_FLAG_GET(list_tests));
    g_display = display.get();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
