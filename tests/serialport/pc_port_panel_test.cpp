// SPDX-License-Identifier: MIT
// The PC port panel on real (offscreen) widgets, wired to pseudo-terminals
// that are published the way cardsim publishes its UARTs.
#include "CaddisDlg.h"
#include "SerialPort.h"
#include "TextConvert.h"
#include "box_texts.h"
#include "platform/CodePage.h"
#include "platform/MessageReporter.h"
#include "platform/QtReporter.h"
#include "platform/ReceiveLog.h"
#include "platform/SerialPortList.h"
#include "platform/TtyPort.h"
#include "resource.h"

#include "cpu_time.h"
#include "pty_pair.h"
#include "qt_wait.h"
#include "temp_dir.h"
#include "threads.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PumpUntil;

namespace {

using Uart = testsupport::LinkedPtyPair;

class PcPortPanelTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.empty());
        fs::create_directories(m_dir + "/veth-test");
        setenv("CARDSIM_PTY_DIR", m_dir.c_str(), 1);
        ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
        m_a = std::make_unique<Uart>(m_dir + "/veth-test", "card0-uart0");
        m_b = std::make_unique<Uart>(m_dir + "/veth-test", "card0-uart1");
        ASSERT_FALSE(m_a->path.empty());
        ASSERT_FALSE(m_b->path.empty());
        m_dlg = std::make_unique<CCaddisDlg>();
        ASSERT_TRUE(m_dlg->Create());
    }
    void TearDown() override {
        m_dlg.reset();
        m_a.reset();
        m_b.reset();
        unsetenv("CARDSIM_PTY_DIR");
        plat::SetAnsiCodePage({});
    }

    CSerialPort& Engine() { return *m_dlg->m_serialPort; }
    template <class T> T* Control(int id) {
        auto* widget = qobject_cast<T*>(m_dlg->Item(id));
        EXPECT_NE(widget, nullptr) << id;
        return widget;
    }
    void Click(int id) { Control<QAbstractButton>(id)->click(); }
    void Choose(int listId, int position) {
        auto* combo = Control<QComboBox>(listId);
        ASSERT_LT(position, combo->count());
        combo->setCurrentIndex(position);
        emit combo->activated(position);
    }
    int PositionOf(const std::string& path) {
        for (int i = 0; i < m_dlg->ListCount(IDC_PC_PORT); ++i) {
            if (m_dlg->ListTip(IDC_PC_PORT, i) == QString::fromStdString(path)) {
                return i;
            }
        }
        return -1;
    }
    // Selects a port as the operator would and opens it.
    void OpenPort(const Uart& uart) {
        const int position = PositionOf(uart.link);
        ASSERT_GE(position, 0) << uart.link << " not listed";
        m_dlg->ListSelect(IDC_PC_PORT, position);
        Click(IDC_PC_OPEN);
        ASSERT_TRUE(Engine().IsPortOpen()) << Messages();
    }
    void Drain() { m_dlg->Dispatch(plat::msg::Timer, kPcDrainTimer, 0); }
    void Feed(const std::string& bytes) {
        for (unsigned char c : bytes) {
            m_dlg->Dispatch(WM_PORT_BYTE, c, 0);
        }
    }
    QString Log() const { return m_dlg->m_pcRxEdit->Text(); }
    // The sent total once the engine has written what it was given.
    QString TxTotal() {
        EXPECT_TRUE(PumpUntil([&] { return !Engine().IsWriting(); }));
        m_dlg->CollectSentBytes();
        return m_dlg->ItemText(IDC_PC_TX_TOTAL);
    }
    std::string Messages() const { return testsupport::BoxTexts(m_reporter); }
    std::string FailureText(const std::string& operation, int error, const std::string& port) {
        return "警告:  " + operation + " 失败! \n\n其原因是: \n" + plat::ErrorText(error) +
               "\n端口: " + port + "\n";
    }

    plat::RecordingReporter m_reporter;
    plat::ScopedReporter m_scoped{m_reporter};
    testsupport::TempDir m_tmp{"pc-panel"};
    std::string m_dir = m_tmp.path.string();
    std::unique_ptr<Uart> m_a;
    std::unique_ptr<Uart> m_b;
    std::unique_ptr<CCaddisDlg> m_dlg;
};

} // namespace

TEST_F(PcPortPanelTest, ListsPublishedUartsByShortNameWithTheirPortNumbers) {
    const int a = PositionOf(m_a->link);
    const int b = PositionOf(m_b->link);
    ASSERT_GE(a, 0);
    ASSERT_EQ(b, a + 1);
    EXPECT_EQ(m_dlg->ListText(IDC_PC_PORT, a), QStringLiteral("card0-uart0"));
    EXPECT_EQ(m_dlg->ListText(IDC_PC_PORT, b), QStringLiteral("card0-uart1"));
    EXPECT_EQ(m_dlg->ListData(IDC_PC_PORT, a),
              static_cast<std::intptr_t>(plat::PortNumberForPath(m_a->link)));
    EXPECT_EQ(m_dlg->ListData(IDC_PC_PORT, b),
              static_cast<std::intptr_t>(plat::PortNumberForPath(m_b->link)));
    EXPECT_EQ(m_dlg->ListSelection(IDC_PC_PORT), 0);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("打开串口"));
    EXPECT_FALSE(m_dlg->IsTimerRunning(kPcDrainTimer));
}

TEST_F(PcPortPanelTest, OpenReceiveSendAndClose) {
    OpenPort(*m_a);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("关闭串口"));
    EXPECT_EQ(m_dlg->TimerPeriod(kPcDrainTimer), 150u);
    EXPECT_EQ(m_dlg->m_pcRxWritten, 0u);
    EXPECT_EQ(m_dlg->m_pcRxRead, 0u);

    m_a->Write("Card says hi\r\n");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 14; }));
    Drain();
    EXPECT_EQ(Log(), QStringLiteral("Card says hi\r\n"));
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("14"));

    // The send box starts with "PC Send Data Test.\r\n".
    Click(IDC_PC_SEND);
    EXPECT_EQ(m_a->Read(20), "PC Send Data Test.\r\n");
    EXPECT_EQ(TxTotal(), QStringLiteral("20"));

    Click(IDC_PC_OPEN);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("打开串口"));
    EXPECT_FALSE(m_dlg->IsTimerRunning(kPcDrainTimer));
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen() && !Engine().IsWorkerAlive(); }));
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
}

TEST_F(PcPortPanelTest, OpensWithTheChosenStopBitsParityAndRate) {
    struct Case {
        int baudPosition;
        int stopPosition;
        int parityPosition;
        uint32_t baud;
        bool twoStopBits;
        bool odd;
    };
    const Case cases[] = {
        {0, 0, 0, 9600, false, false},  {1, 1, 1, 19200, true, true},
        {2, 0, 2, 38400, false, false}, {3, 1, 0, 57600, true, false},
        {4, 0, 1, 115200, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        Choose(IDC_PC_BAUD, c.baudPosition);
        Choose(IDC_PC_STOPBITS, c.stopPosition);
        Choose(IDC_PC_PARITY, c.parityPosition);
        OpenPort(*m_a);
        termios t{};
        ASSERT_EQ(tcgetattr(m_a->master, &t), 0);
        EXPECT_EQ(plat::BaudForSpeed(cfgetospeed(&t)), c.baud);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd); // a pty clears PARENB itself
        EXPECT_EQ(Engine().m_lineSettings.parity, c.parityPosition);
        EXPECT_EQ(Engine().m_lineSettings.stopBits, c.twoStopBits ? 2 : 0);
        Click(IDC_PC_OPEN);
        ASSERT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen(); }));
    }
}

// A send beyond the engine's 4096-byte buffer goes out whole, and the total
// shows what was written, growing on the drain timer as it goes out.
TEST_F(PcPortPanelTest, BigSendGoesOutWholeAndTheTotalCountsWhatWasWritten) {
    OpenPort(*m_a);
    QString text;
    for (int i = 0; i < 20000; ++i) {
        text += QLatin1Char(static_cast<char>('0' + i % 75));
    }
    m_dlg->SetItemText(IDC_PC_TX_TEXT, text);
    Click(IDC_PC_SEND);
    EXPECT_EQ(m_a->Read(20000, 1000ms), text.toStdString());
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsWriting(); }));
    Drain();
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_TX_TOTAL), QStringLiteral("20000"));
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
}

TEST_F(PcPortPanelTest, SendRefusalsAndNoOps) {
    Click(IDC_PC_SEND);
    auto calls = m_reporter.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "串口没有打开！");
    EXPECT_EQ(calls[0].caption, "提示");
    EXPECT_EQ(calls[0].owner, m_dlg.get());
    m_reporter.Clear();

    OpenPort(*m_a);
    m_dlg->SetItemText(IDC_PC_TX_TEXT, QString());
    Click(IDC_PC_SEND); // empty: nothing at all
    // Hex mode with a character that is not hexadecimal: the conversion's
    // message, nothing sent.
    m_dlg->SetChecked(IDC_PC_HEX_SEND, true);
    m_dlg->SetItemText(IDC_PC_TX_TEXT, QStringLiteral("41 zz"));
    Click(IDC_PC_SEND);
    // Spaces only: an empty write that adds 0.
    m_dlg->SetItemText(IDC_PC_TX_TEXT, QStringLiteral("   "));
    Click(IDC_PC_SEND);
    m_dlg->SetItemText(IDC_PC_TX_TEXT, QStringLiteral("41 0D 0a"));
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsWriting(); }));
    Click(IDC_PC_SEND);
    EXPECT_EQ(m_a->Read(3), "A\r\n");
    EXPECT_EQ(TxTotal(), QStringLiteral("3"));
    EXPECT_EQ(m_reporter.Texts(), std::vector<std::string>{"有非十六进制数值的字符出现"});
}

TEST_F(PcPortPanelTest, HexSendBoxConvertsBothWays) {
    Click(IDC_PC_HEX_SEND);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_TX_TEXT),
              QStringLiteral("50 43 20 53 65 6E 64 20 44 61 74 61 20 54 65 73 74 2E 0D 0A "));
    OpenPort(*m_a);
    Click(IDC_PC_SEND); // sent as the bytes the hexadecimal text stands for
    EXPECT_EQ(m_a->Read(20), "PC Send Data Test.\r\n");
    EXPECT_EQ(TxTotal(), QStringLiteral("20"));
    Click(IDC_PC_HEX_SEND);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_TX_TEXT), QStringLiteral("PC Send Data Test.\r\n"));
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
}

// While the user-interface thread is busy the worker cannot take a send; a
// second send in that time is refused and the first goes out unchanged.
TEST_F(PcPortPanelTest, SendWhileAWriteIsPendingIsRefused) {
    OpenPort(*m_a);
    m_a->Write("A");
    // The worker has read the byte and now waits for this thread to store it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_a->Unread() == 0; }));
    m_dlg->SetItemText(IDC_PC_TX_TEXT, QStringLiteral("first"));
    Click(IDC_PC_SEND);
    m_dlg->SetItemText(IDC_PC_TX_TEXT, QStringLiteral("second"));
    Click(IDC_PC_SEND);
    const auto calls = m_reporter.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "发送失败！");
    EXPECT_EQ(calls[0].caption, "提示");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 1 && !Engine().IsWriting(); }));
    EXPECT_EQ(m_a->Read(6, 300ms), "first");
    EXPECT_EQ(TxTotal(), QStringLiteral("5"));
}

TEST_F(PcPortPanelTest, OpenFailuresShowTheEnginesBox) {
    // The device behind the listed link is gone by the time of the click.
    const int position = PositionOf(m_b->link);
    ASSERT_GE(position, 0);
    m_dlg->ListSelect(IDC_PC_PORT, position);
    m_b->CloseMaster();
    Click(IDC_PC_OPEN);
    EXPECT_FALSE(Engine().IsPortOpen());
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("打开串口"));
    EXPECT_FALSE(m_dlg->IsTimerRunning(kPcDrainTimer));
    auto calls = m_reporter.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, FailureText("打开串口", ENOENT, m_b->link));
    EXPECT_EQ(calls[0].caption, "错误");
    EXPECT_EQ(calls[0].icon, plat::MessageIcon::Error);
    EXPECT_EQ(calls[0].owner, nullptr);

    // No port listed: no selection, and the same box on open.
    m_reporter.Clear();
    m_dlg->ListClear(IDC_PC_PORT);
    Click(IDC_PC_OPEN);
    EXPECT_FALSE(Engine().IsPortOpen());
    calls = m_reporter.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, FailureText("打开串口", ENODEV, "#-1"));
}

TEST_F(PcPortPanelTest, DrainShowsTheRingInOrderAcrossTheWrap) {
    m_dlg->m_pcRxWritten = 4090;
    m_dlg->m_pcRxRead = 4090;
    Feed("ABCDEFGHIJKL");
    EXPECT_EQ(m_dlg->m_pcRxRing[4095], 'F');
    EXPECT_EQ(m_dlg->m_pcRxRing[0], 'G');
    Drain();
    EXPECT_EQ(Log(), QStringLiteral("ABCDEFGHIJKL"));
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("12"));
    Drain(); // nothing new: no change
    EXPECT_EQ(Log(), QStringLiteral("ABCDEFGHIJKL"));
}

TEST_F(PcPortPanelTest, DisplayModesApplyPerDrain) {
    Feed("A");
    Feed(std::string("\0B", 2)); // a zero byte ends the text of its drain
    Drain();
    EXPECT_EQ(Log(), QStringLiteral("A"));
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("3"));

    Feed("\x41\x0D");
    Click(IDC_PC_HEX_SHOW); // only later drains change
    EXPECT_EQ(m_dlg->m_pcHexDisplay, 1);
    Drain();
    EXPECT_EQ(Log(), QStringLiteral("A41 0D "));

    Click(IDC_PC_HEX_SHOW);
    Feed("ok");
    Drain();
    EXPECT_EQ(Log(), QStringLiteral("A41 0D ok"));
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("7"));
    // Only the hexadecimal drain wraps between bytes.
    const plat::ReceiveLog& log = *m_dlg->m_pcRxEdit;
    for (std::size_t at = 0; at < log.Length(); ++at) {
        const bool hex = at >= 1 && at < 7;
        EXPECT_EQ(log.WrapAt(at), hex ? plat::Wrap::BetweenBytes : plat::Wrap::AnyCharacter) << at;
    }
}

// More than a ring's worth between two ticks of kPcDrainTimer: the full ring is
// drained before a byte would overwrite an unread one, so nothing is lost,
// whatever the display mode and however often the ring fills.
TEST_F(PcPortPanelTest, AFullRingIsDrainedBeforeItWouldBeOverwritten) {
    for (const bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "text");
        Click(IDC_PC_CLEAR);
        m_dlg->m_pcHexDisplay = hex ? 1 : 0;
        std::string stream(3 * 4096 + 5, '\0');
        for (size_t n = 0; n < stream.size(); ++n) {
            stream[n] = static_cast<char>('0' + n % 10);
        }
        Feed(stream);
        EXPECT_LE(m_dlg->m_pcRxWritten - m_dlg->m_pcRxRead, 4096u);
        Drain();
        const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
        EXPECT_EQ(Log(), hex ? BytesToHexText(bytes, static_cast<int>(stream.size()))
                             : QString::fromStdString(stream));
        EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QString::number(stream.size()));
        EXPECT_EQ(m_dlg->m_pcRxWritten, m_dlg->m_pcRxRead);
    }
}

TEST_F(PcPortPanelTest, ClearEmptiesLogAndTotalsOnly) {
    OpenPort(*m_a);
    Feed("abc");
    Drain();
    Click(IDC_PC_SEND);
    Feed("de");
    ASSERT_EQ(TxTotal(), QStringLiteral("20"));
    Click(IDC_PC_CLEAR);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_TX_TOTAL), QStringLiteral("0"));
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("0"));
    EXPECT_EQ(Log(), QString());
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_TX_TEXT), QStringLiteral("PC Send Data Test.\r\n"));
    EXPECT_TRUE(Engine().IsPortOpen());
    Drain(); // the ring kept its unread bytes
    EXPECT_EQ(Log(), QStringLiteral("de"));
}

TEST_F(PcPortPanelTest, SelectionChangeWhileOpenClosesWithoutOpeningTheOther) {
    OpenPort(*m_a);
    const int other = PositionOf(m_b->link);
    Choose(IDC_PC_PORT, other);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("打开串口"));
    EXPECT_FALSE(m_dlg->IsTimerRunning(kPcDrainTimer));
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen(); }));
    // Choosing again while closed does nothing.
    Choose(IDC_PC_PORT, PositionOf(m_a->link));
    EXPECT_FALSE(Engine().IsPortOpen());
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
}

TEST_F(PcPortPanelTest, LineErrorMessageClosesAnOpenPort) {
    OpenPort(*m_a);
    EXPECT_EQ(m_dlg->Dispatch(WM_PORT_LINE_ERROR, 0, 0), 0);
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("打开串口"));
    EXPECT_FALSE(m_dlg->IsTimerRunning(kPcDrainTimer));
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen(); }));
}

TEST_F(PcPortPanelTest, RefreshWhileOpenKeepsThePortOpen) {
    OpenPort(*m_a);
    Uart late(m_dir, "card1-uart0");
    Click(IDC_PC_REFRESH);
    EXPECT_GE(PositionOf(late.link), 0);
    EXPECT_EQ(m_dlg->ListSelection(IDC_PC_PORT), 0);
    EXPECT_TRUE(Engine().IsPortOpen());
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("关闭串口"));
    m_a->Write("still");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 5; }));
}

// Records on which thread each box was raised.
class ThreadRecordingReporter : public plat::RecordingReporter {
public:
    void Show(const plat::MessageBoxCall& call) override {
        {
            std::lock_guard<std::mutex> hold(m_threadsLock);
            m_threads.push_back(std::this_thread::get_id());
        }
        plat::RecordingReporter::Show(call);
    }
    void ShowModeless(const plat::MessageBoxCall& call, std::function<void()> dismissed) override {
        {
            std::lock_guard<std::mutex> hold(m_threadsLock);
            m_threads.push_back(std::this_thread::get_id());
        }
        plat::RecordingReporter::ShowModeless(call, std::move(dismissed));
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> hold(m_threadsLock);
        return m_threads;
    }

private:
    mutable std::mutex m_threadsLock;
    std::vector<std::thread::id> m_threads;
};

TEST_F(PcPortPanelTest, VanishedDeviceIsReportedOnceWithoutSpinningAndReopenWorks) {
    ThreadRecordingReporter boxes;
    plat::ScopedReporter scoped(boxes);
    OpenPort(*m_a);
    m_a->CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return Engine().HasFailed(); }));
    // The worker's box was raised on the user-interface thread.
    ASSERT_EQ(boxes.Threads().size(), 1u);
    EXPECT_EQ(boxes.Threads()[0], std::this_thread::get_id());
    // The worker's own CPU time: it must sleep, not poll the dead device.
    const pthread_t worker = Engine().m_pWorkerThread->native_handle();
    const double before = testsupport::ThreadCpuSeconds(worker);
    ASSERT_GE(before, 0);
    PumpUntil([] { return false; }, 300ms);
    const double used = testsupport::ThreadCpuSeconds(worker) - before;
    EXPECT_LT(used, 0.05) << "the worker spins after the device went away";
    const auto calls = boxes.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caption, "错误");
    EXPECT_NE(calls[0].text.find("ReadFile()"), std::string::npos) << calls[0].text;
    EXPECT_NE(calls[0].text.find("端口: " + m_a->link), std::string::npos) << calls[0].text;

    Click(IDC_PC_OPEN); // the operator closes it
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen(); }));
    OpenPort(*m_b);
    m_b->Write("back");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 4; }));
    EXPECT_EQ(boxes.Calls().size(), 1u);
}

// The engine's box is not modal: while it is open (and the worker waits for
// it) a real click on the dialog, through the window system that modal
// boxes block, still closes the port.
TEST_F(PcPortPanelTest, TheDialogWorksWhileAnEngineBoxIsOpen) {
    plat::QtMessageReporter qtBoxes;
    plat::ScopedReporter scoped(qtBoxes);
    QWidget* window = m_dlg->Window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    OpenPort(*m_a);
    m_a->CloseMaster(); // the worker's read fails and it raises its box

    bool sawBox = false;
    bool workerWaited = false;
    QString buttonAfterClick;
    // Runs from the event loop, also from inside a modal box's own loop.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w);
                b != nullptr && b->isVisible() && b->windowTitle() == QStringLiteral("错误")) {
                box = b;
            }
        }
        if (box == nullptr || sawBox) {
            return;
        }
        sawBox = true;
        workerWaited = !Engine().HasFailed(); // raised only once the box is done
        QWidget* button = m_dlg->Item(IDC_PC_OPEN);
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          button->mapTo(window, button->rect().center()));
        buttonAfterClick = m_dlg->ItemText(IDC_PC_OPEN);
        box->button(QMessageBox::Ok)->click();
    });
    watch.start(10);
    ASSERT_TRUE(PumpUntil([&] { return sawBox; }));
    watch.stop();
    EXPECT_TRUE(workerWaited);
    EXPECT_EQ(buttonAfterClick, QStringLiteral("打开串口"));
    EXPECT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen() && !Engine().IsWorkerAlive(); }));
}

// A stop request ends the worker's wait for a box nobody has dismissed yet.
TEST_F(PcPortPanelTest, ClosingThePortEndsTheWorkersWaitForItsBox) {
    m_reporter.HoldModelessBoxes(true);
    OpenPort(*m_a);
    m_a->CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return m_reporter.HeldCount() == 1; }));
    EXPECT_FALSE(Engine().HasFailed());
    Click(IDC_PC_OPEN);
    EXPECT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen() && !Engine().IsWorkerAlive(); }));
    EXPECT_EQ(m_reporter.HeldCount(), 1u); // the box itself stays up
    m_reporter.DismissHeld();
}

// What the operator put in the send box is what the far end receives, in
// text mode as in hexadecimal.
TEST_F(PcPortPanelTest, TextModeSendsExactlyTheTextOfTheBox) {
    OpenPort(*m_a);
    const std::string cases[] = {
        "A\rB", "A\nB", "A\r\nB", "\n\rA\t\xC2\xA0", "\xE2\x80\xA8\xE2\x80\xA9\xE4\xB8\xAD",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        m_dlg->SetChecked(IDC_PC_HEX_SEND, true);
        m_dlg->SetItemText(IDC_PC_TX_TEXT, BytesToHexText(data, static_cast<int>(bytes.size())));
        Click(IDC_PC_HEX_SEND); // to text
        ASSERT_FALSE(m_dlg->IsChecked(IDC_PC_HEX_SEND));
        Click(IDC_PC_SEND);
        EXPECT_EQ(m_a->Read(bytes.size()), bytes);
        EXPECT_TRUE(PumpUntil([&] { return !Engine().IsWriting(); }));
    }
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
}

TEST_F(PcPortPanelTest, EndingTheDialogWhileTheWorkerWaitsForItDoesNotHang) {
    OpenPort(*m_a);
    m_a->Write(std::string(100, 'z'));
    // This thread serves no events now: the worker takes bytes off the line
    // and then sleeps handing them over, and none reaches the dialog.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_a->Unread() < 100; }));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return testsupport::ThreadSleepsOnLock(CSerialPort::kWorkerThreadName); }));
    EXPECT_EQ(m_dlg->m_pcRxWritten, 0u);
    ASSERT_TRUE(Engine().IsWorkerAlive());
    m_dlg.reset(); // returns: the stop released the worker
}
