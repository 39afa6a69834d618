// SPDX-License-Identifier: MIT
// The PC port panel on real (offscreen) widgets against faults of the line:
// the dialog ending while the worker is inside a notification (again and
// again, under a running stream), a device that disappears and comes back
// under the same path, and links planted where cardsim publishes its UARTs.
//
// RELIABILITY_DIALOG_ENDS (default 12) sets how many dialogs end mid-stream.
#include "CaddisDlg.h"
#include "SerialPort.h"
#include "box_texts.h"
#include "pty_pair.h"
#include "pty_wire.h"
#include "qt_wait.h"
#include "resource.h"
#include "stream_check.h"
#include "temp_dir.h"

#include "platform/CodePage.h"
#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"
#include "platform/TtyPort.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reliability::Bytes;
using testsupport::PumpUntil;

namespace {

// A line whose far end the test can take away: the pty master alone, so
// closing it is a hang-up for the PC side.
using Line = testsupport::PtyPair;

// Publishes `target` at `link` the way cardsim does: a link made under a
// private name and renamed over whatever was there.
void Publish(const std::string& target, const std::string& link) {
    const std::string temporary = link + ".new";
    fs::remove(temporary);
    fs::create_symlink(target, temporary);
    fs::rename(temporary, link);
}

class PanelFaults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.empty());
        fs::permissions(m_dir, fs::perms(0755));
        setenv("CARDSIM_PTY_DIR", m_dir.c_str(), 1);
        ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
    }
    void TearDown() override {
        m_dlg.reset();
        unsetenv("CARDSIM_PTY_DIR");
        plat::SetAnsiCodePage({});
    }
    void NewDialog() {
        m_dlg = std::make_unique<CCaddisDlg>();
        ASSERT_TRUE(m_dlg->Create());
    }
    void Click(int id) {
        auto* button = qobject_cast<QAbstractButton*>(m_dlg->Item(id));
        ASSERT_NE(button, nullptr) << id;
        button->click();
    }
    int PositionOf(const std::string& path) const {
        for (int i = 0; i < m_dlg->ListCount(IDC_PC_PORT); ++i) {
            if (m_dlg->ListTip(IDC_PC_PORT, i) == QString::fromStdString(path)) {
                return i;
            }
        }
        return -1;
    }
    std::vector<std::string> Listed() const {
        std::vector<std::string> out;
        for (int i = 0; i < m_dlg->ListCount(IDC_PC_PORT); ++i) {
            out.push_back(m_dlg->ListTip(IDC_PC_PORT, i).toStdString());
        }
        return out;
    }
    void OpenListed(const std::string& path) {
        const int position = PositionOf(path);
        ASSERT_GE(position, 0) << path << " is not listed";
        m_dlg->ListSelect(IDC_PC_PORT, position);
        Click(IDC_PC_OPEN);
    }
    CSerialPort& Engine() { return *m_dlg->m_serialPort; }
    void SendHex(const std::string& hex) {
        m_dlg->SetChecked(IDC_PC_HEX_SEND, true);
        m_dlg->SetItemText(IDC_PC_TX_TEXT, QString::fromStdString(hex));
        Click(IDC_PC_SEND);
    }
    std::string Boxes() const { return testsupport::BoxTexts(m_reporter); }

    plat::RecordingReporter m_reporter;
    plat::ScopedReporter m_scoped{m_reporter};
    testsupport::TempDir m_tmp{"panel-faults"};
    std::string m_dir = m_tmp.path.string();
    std::unique_ptr<CCaddisDlg> m_dlg;
};

} // namespace

// The worker hands over every byte synchronously; when the dialog ends while
// it waits in such a hand-over, the end must neither hang nor leave the line
// open, and nothing may touch the dialog once it is gone.
TEST_F(PanelFaults, DialogEndsAgainAndAgainWhileTheWorkerIsInsideANotification) {
    const std::size_t ends = reliability::SizeFromEnv("RELIABILITY_DIALOG_ENDS", 12);
    reliability::PtyWire wire;
    ASSERT_FALSE(wire.Path().empty());
    Publish(wire.Path(), m_dir + "/card0-uart0");
    wire.Feed(reliability::RandomStream(32 * 1024 * 1024, 3));
    std::mt19937 gen(8);
    for (std::size_t round = 0; round < ends; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NewDialog();
        OpenListed(m_dir + "/card0-uart0");
        ASSERT_TRUE(Engine().IsPortOpen()) << Boxes();
        const std::uint32_t start = m_dlg->m_pcRxWritten;
        // Serve some bytes, then stop serving: the stream keeps coming, so
        // the worker is soon blocked handing one over.
        const std::uint32_t want = 64 + gen() % 4096;
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten - start > want; }));
        const std::uint32_t served = m_dlg->m_pcRxWritten;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + gen() % 20));
        EXPECT_EQ(m_dlg->m_pcRxWritten, served); // nothing stored behind our back
        QElapsedTimer clock;
        clock.start();
        m_dlg.reset();
        EXPECT_LT(clock.elapsed(), 2000) << "the dialog's end waited on its worker";
        // The line was closed and released.
        plat::TtyPort other;
        EXPECT_EQ(other.Open(wire.Path()), 0);
    }
    wire.StopFeeding();
    EXPECT_TRUE(m_reporter.Calls().empty()) << Boxes();
}

// A device that goes away while the panel has it open, and a new device that
// appears under the same path (cardsim restarted, an adapter plugged in
// again): the loss is reported once, and closing and opening the same list
// entry, without a refresh, reaches the new device in both directions.
TEST_F(PanelFaults, DeviceVanishesAndReappearsUnderTheSamePath) {
    const std::string link = m_dir + "/card0-uart1";
    auto first = std::make_unique<Line>();
    ASSERT_FALSE(first->path.empty());
    Publish(first->path, link);
    NewDialog();
    OpenListed(link);
    ASSERT_TRUE(Engine().IsPortOpen()) << Boxes();
    first->Write("one");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 3; }));
    m_dlg->Dispatch(plat::msg::Timer, kPcDrainTimer, 0);

    // The link is replaced while the old device still lives: the open port
    // keeps talking to the device it opened.
    Line second;
    ASSERT_FALSE(second.path.empty());
    Publish(second.path, link);
    SendHex("AA 55");
    EXPECT_EQ(first->Read(2), "\xAA\x55");
    EXPECT_EQ(second.Read(1, 100ms), "");

    // The old device goes away.
    first.reset();
    ASSERT_TRUE(PumpUntil([&] { return Engine().HasFailed(); }));
    const auto boxes = m_reporter.Calls();
    ASSERT_EQ(boxes.size(), 1u) << Boxes();
    EXPECT_NE(boxes[0].text.find("ReadFile()"), std::string::npos) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("端口: " + link + "\n"), std::string::npos) << boxes[0].text;
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("关闭串口"));

    // The operator closes and opens the same entry again.
    Click(IDC_PC_OPEN);
    ASSERT_TRUE(PumpUntil([&] { return !Engine().IsPortOpen(); }));
    Click(IDC_PC_OPEN);
    ASSERT_TRUE(Engine().IsPortOpen()) << Boxes();
    EXPECT_FALSE(Engine().HasFailed());
    second.Write("two");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 3; }));
    m_dlg->Dispatch(plat::msg::Timer, kPcDrainTimer, 0);
    EXPECT_EQ(m_dlg->m_pcRxEdit->Text(), QStringLiteral("onetwo"));
    SendHex("00 FF");
    EXPECT_EQ(second.Read(2), std::string("\x00\xFF", 2));
    EXPECT_EQ(m_reporter.Calls().size(), 1u) << Boxes();
}

// Only links to character devices in the publication folder are offered.
// A link that was a UART when listed but points at something else by the
// time it is opened is refused at the open, and the file behind it is left
// exactly as it was.
TEST_F(PanelFaults, PlantedLinksAreNotOfferedOrOpenedAsPorts) {
    const std::string plain = m_dir + "/notes.txt";
    { std::ofstream(plain) << "keep me\n"; }
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(m_dir + "/sub");
    fs::permissions(m_dir + "/sub", fs::perms(0755));
    Line uart;
    ASSERT_FALSE(uart.path.empty());
    Publish(uart.path, m_dir + "/card0-uart0");
    Publish(plain, m_dir + "/card0-uart1");
    Publish(fifo, m_dir + "/card0-uart2");
    Publish(m_dir + "/sub", m_dir + "/card0-uart3");
    Publish(m_dir + "/card0-uart1", m_dir + "/card0-uart4"); // a link to a planted link
    Publish(m_dir + "/nowhere", m_dir + "/card0-uart5");
    { std::ofstream(m_dir + "/card1-uart0") << "a plain file by a UART's name\n"; }

    NewDialog();
    std::vector<std::string> offered;
    for (const auto& path : Listed()) {
        if (path.rfind(m_dir, 0) == 0) {
            offered.push_back(path);
        }
    }
    EXPECT_EQ(offered, std::vector<std::string>{m_dir + "/card0-uart0"});

    // Swapped after the list was made: a regular file, a pipe, a folder.
    const std::string link = m_dir + "/card0-uart0";
    for (const std::string& target : {plain, fifo, m_dir + "/sub"}) {
        SCOPED_TRACE(target);
        m_reporter.Clear();
        Publish(target, link);
        OpenListed(link);
        EXPECT_FALSE(Engine().IsPortOpen());
        EXPECT_EQ(m_dlg->ItemText(IDC_PC_OPEN), QStringLiteral("打开串口"));
        EXPECT_FALSE(m_dlg->IsTimerRunning(kPcDrainTimer));
        const auto boxes = m_reporter.Calls();
        ASSERT_EQ(boxes.size(), 1u) << Boxes();
        EXPECT_EQ(boxes[0].caption, "错误");
        EXPECT_NE(boxes[0].text.find("警告:  打开串口 失败! "), std::string::npos) << boxes[0].text;
        EXPECT_NE(boxes[0].text.find("端口: " + link + "\n"), std::string::npos) << boxes[0].text;
    }
    std::ifstream in(plain);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    EXPECT_EQ(fs::file_size(plain), 8u);

    // Back to the UART: the same entry opens and works.
    m_reporter.Clear();
    Publish(uart.path, link);
    OpenListed(link);
    ASSERT_TRUE(Engine().IsPortOpen()) << Boxes();
    uart.Write("ok");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxWritten == 2; }));
}
