// SPDX-License-Identifier: MIT
// The main dialog (offscreen) with the real libQORnet.so on one end of a veth
// pair and cardsim on the other: a card that falls silent and speaks again,
// and a long random stream through card UART, pseudo-terminal and PC panel
// in both directions, compared byte for byte.
//
// Sizes for CI are small; for runs by hand:
//   RELIABILITY_E2E_BYTES (default 256 KiB each way; 10485760 for 10 MiB),
//   RELIABILITY_SILENT_CYCLES (default 2).
#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "SerialPort.h"
#include "TextConvert.h"
#include "caddis_over_link.h"
#include "cardsim_runner.h"
#include "pty_pair.h"
#include "resource.h"
#include "stream_check.h"
#include "veth_link.h"

#include "platform/CodePage.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

using reliability::Bytes;

namespace {

// The longest any one library call took, and how many failed; the dialog
// calls the library only through these pointers, so wrapping them sees
// every call the panels make.
struct CallWatch {
    std::atomic<long long> longestMs{0};
    std::atomic<int> failed{0};
    std::atomic<int> calls{0};
    void Note(QElapsedTimer& clock, int result) {
        const long long ms = clock.elapsed();
        long long seen = longestMs.load();
        while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
        }
        ++calls;
        if (result != 0) {
            ++failed;
        }
    }
    void Reset() {
        longestMs = 0;
        failed = 0;
        calls = 0;
    }
};
CallWatch g_watch;
QOR_GetMulParam_t g_realGetMulParam = nullptr;
QOR_GetUartData_t g_realGetUartData = nullptr;
QOR_SendUartData_t g_realSendUartData = nullptr;

int WatchedGetMulParam(QorHandle h, ParamRecord* records, int count) {
    QElapsedTimer clock;
    clock.start();
    const int r = g_realGetMulParam(h, records, count);
    g_watch.Note(clock, r);
    return r;
}
int WatchedGetUartData(QorHandle h, int uart, std::uint8_t* buffer, int requested, int* delivered) {
    QElapsedTimer clock;
    clock.start();
    const int r = g_realGetUartData(h, uart, buffer, requested, delivered);
    g_watch.Note(clock, r);
    return r;
}
int WatchedSendUartData(QorHandle h, int uart, const std::uint8_t* data, int count) {
    QElapsedTimer clock;
    clock.start();
    const int r = g_realSendUartData(h, uart, data, count);
    g_watch.Note(clock, r);
    return r;
}

// A card UART's line as a program on the PC side sees it.
struct UartLine {
    int fd = -1;
    explicit UartLine(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~UartLine() {
        if (fd >= 0) {
            close(fd);
        }
    }
    UartLine(const UartLine&) = delete;
    UartLine& operator=(const UartLine&) = delete;
    void Write(const std::string& s) const {
        ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    std::string Read(std::size_t count, int quietMs = 2000) const {
        return testsupport::ReadUntilQuiet(fd, count, std::chrono::milliseconds(quietMs));
    }
};

// "41 0D " text back to bytes; anything else in it fails the test.
Bytes ParseHex(const QString& text) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(text.size() / 3));
    const auto digit = [](char16_t c) {
        return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    };
    if (text.size() % 3 != 0) {
        ADD_FAILURE() << "hexadecimal text of " << text.size() << " characters";
    }
    for (qsizetype i = 0; i + 3 <= text.size(); i += 3) {
        const int hi = digit(text[i].unicode());
        const int lo = digit(text[i + 1].unicode());
        if (hi < 0 || lo < 0 || text[i + 2] != QLatin1Char(' ')) {
            ADD_FAILURE() << "not hexadecimal at " << i;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

class CardFaults : public testsupport::CaddisOverLink {
protected:
    void SetUp() override {
        // The streams move a quarter of a mebibyte each way: the UART at raw speed.
        BringUp("cfl", {"--card-id", "3", "--line-timing", "off"}, true);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        g_realGetMulParam = g_QOR_GetMulParam;
        g_realGetUartData = g_QOR_GetUartData;
        g_realSendUartData = g_QOR_SendUartData;
        g_QOR_GetMulParam = WatchedGetMulParam;
        g_QOR_GetUartData = WatchedGetUartData;
        g_QOR_SendUartData = WatchedSendUartData;
        g_watch.Reset();
        Connect();
    }

    void Connect() {
        ConnectTo(3);
        ASSERT_NE(m_dlg->m_cardHandle, nullptr) << Messages();
    }
};

} // namespace

// While the card is silent every call the panel makes fails within the
// library's bound (three sends 50 ms apart), the dialog keeps serving its
// events, and a send is refused promptly. When the card speaks again the
// running poll picks up, without a new connect, every byte the UART kept
// meanwhile, and sends go out again.
TEST_F(CardFaults, SilentCardCallsStayBoundedTheDialogRespondsAndPollsResume) {
    const std::size_t cycles = reliability::SizeFromEnv("RELIABILITY_SILENT_CYCLES", 2);
    UartLine line(m_sim->Uart(0, 1));
    ASSERT_GE(line.fd, 0);
    const QorHandle handle = m_dlg->m_cardHandle;
    std::string expected;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::string tag = std::to_string(cycle);
        line.Write("talking" + tag + ";");
        expected += "talking" + tag + ";";
        ASSERT_TRUE(PumpUntil(
            [&] { return m_dlg->m_cardRxTotal == static_cast<std::int32_t>(expected.size()); },
            5000))
            << m_dlg->m_cardRxTotal;

        ASSERT_TRUE(m_sim->Signal(SIGUSR1));
        g_watch.Reset();
        line.Write("silent" + tag + ";");
        expected += "silent" + tag + ";";
        // The event loop runs throughout: a 20 ms timer never waits long.
        QElapsedTimer clock;
        clock.start();
        long long lastTick = 0;
        long long longestGap = 0;
        QTimer ping;
        QObject::connect(&ping, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
        });
        ping.start(20);
        PumpUntil([&] { return clock.elapsed() > 1500; }, 3000);
        ping.stop();
        EXPECT_GT(g_watch.failed.load(), 3) << "the poll did not keep running";
        EXPECT_LT(g_watch.longestMs.load(), 400) << "a call outlived its bound";
        EXPECT_LT(longestGap, 500) << "the event loop was blocked";
        std::printf("[ stats    ] silent %zu: %d calls, %d failed, longest %lld ms; longest "
                    "event gap %lld ms\n",
                    cycle, g_watch.calls.load(), g_watch.failed.load(), g_watch.longestMs.load(),
                    longestGap);

        // A send while silent fails promptly and says so.
        m_reporter.Clear();
        clock.restart();
        Click(IDC_CARD_SEND);
        EXPECT_LT(clock.elapsed(), 600);
        EXPECT_EQ(m_reporter.Texts(), std::vector<std::string>{"发送失败！"});
        m_reporter.Clear();

        // Speaking again: same connection, polls pick up what was kept.
        ASSERT_TRUE(m_sim->Signal(SIGUSR2));
        line.Write("back" + tag + ";");
        expected += "back" + tag + ";";
        ASSERT_TRUE(PumpUntil(
            [&] { return m_dlg->m_cardRxTotal == static_cast<std::int32_t>(expected.size()); },
            5000))
            << m_dlg->m_cardRxTotal << " of " << expected.size();
        EXPECT_EQ(m_dlg->m_cardHandle, handle);
        m_dlg->ListSelect(IDC_CARD_UART, 1);
        const std::int32_t sentBefore = m_dlg->m_cardTxTotal;
        Click(IDC_CARD_SEND);
        EXPECT_EQ(m_dlg->m_cardTxTotal, sentBefore + 22);
        EXPECT_EQ(line.Read(22), "UART Send Data Test.\r\n");
        EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
    }
    // The log holds every byte, in order, as blocks "Uart[1]: ...\r\n".
    QString joined = m_dlg->m_cardRxEdit->Text();
    joined.remove(QStringLiteral("Uart[1]: ")).remove(QStringLiteral("\r\n"));
    EXPECT_EQ(joined.toStdString(), expected);
}

// A random stream with every byte value, card UART to PC panel and back,
// in hexadecimal through both send boxes and both logs. Each direction is
// paced so that no buffer the design lets overflow can overflow; then no
// byte may be missing, added or changed. Last, the card UART's buffer is
// overrun on purpose while nobody polls: exactly the newest bytes are lost,
// as the card's design says, and the rest arrives intact.
TEST_F(CardFaults, RandomStreamThroughCardUartPtyAndPcPanelBothWays) {
    const std::size_t size = reliability::SizeFromEnv("RELIABILITY_E2E_BYTES", 256 * 1024);
    constexpr std::size_t kChunk = 4096;
    const int pcPosition = Find(IDC_PC_PORT, m_sim->Uart(0, 2));
    ASSERT_GE(pcPosition, 0);
    m_dlg->ListSelect(IDC_PC_PORT, pcPosition);
    Click(IDC_PC_OPEN);
    ASSERT_TRUE(m_dlg->m_serialPort->IsPortOpen()) << Messages();
    m_dlg->ListSelect(IDC_CARD_UART, 2);
    Click(IDC_PC_HEX_SHOW);
    Click(IDC_CARD_HEX_SHOW);
    m_dlg->SetChecked(IDC_CARD_HEX_SEND, true);
    m_dlg->SetChecked(IDC_PC_HEX_SEND, true);
    QElapsedTimer clock;
    clock.start();

    // Card UART -> PC panel.
    const Bytes toPc = reliability::RandomStream(size, 101);
    for (std::size_t at = 0; at < size; at += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, size - at));
        m_dlg->SetItemText(IDC_CARD_TX_TEXT, BytesToHexText(toPc.data() + at, n));
        Click(IDC_CARD_SEND);
        ASSERT_EQ(m_dlg->m_cardTxTotal, static_cast<std::int32_t>(at + n)) << Messages();
        ASSERT_TRUE(PumpUntil(
            [&] { return m_dlg->m_pcRxWritten == static_cast<std::uint32_t>(at + n); }, 10000))
            << "at " << at << ": " << m_dlg->m_pcRxWritten;
    }
    m_dlg->Dispatch(plat::msg::Timer, kPcDrainTimer, 0);
    const QString pcLog = m_dlg->m_pcRxEdit->Text();
    EXPECT_FALSE(pcLog.contains(QStringLiteral("丢失")));
    EXPECT_TRUE(ParseHex(pcLog) == toPc) << "the PC log differs from what the card sent";
    EXPECT_EQ(m_dlg->m_pcRxTotal, static_cast<std::int32_t>(size));
    const double cardToPcSeconds = static_cast<double>(clock.restart()) / 1000.0;

    // PC panel -> card UART.
    const Bytes toCard = reliability::RandomStream(size, 202);
    for (std::size_t at = 0; at < size; at += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, size - at));
        m_dlg->SetItemText(IDC_PC_TX_TEXT, BytesToHexText(toCard.data() + at, n));
        ASSERT_TRUE(PumpUntil([&] { return !m_dlg->m_serialPort->IsWriting(); }, 10000));
        Click(IDC_PC_SEND);
        // The total counts what the port took, collected on the drain timer.
        ASSERT_TRUE(PumpUntil(
            [&] { return m_dlg->m_pcTxTotal == static_cast<std::int32_t>(at + n); }, 10000))
            << "at " << at << ": " << m_dlg->m_pcTxTotal << Messages();
        ASSERT_TRUE(PumpUntil(
            [&] { return m_dlg->m_cardRxTotal == static_cast<std::int32_t>(at + n); }, 10000))
            << "at " << at << ": " << m_dlg->m_cardRxTotal;
    }
    QString cardLog = m_dlg->m_cardRxEdit->Text();
    cardLog.remove(QStringLiteral("\r\nUart[2]: "));
    EXPECT_TRUE(ParseHex(cardLog) == toCard) << "the card log differs from what the PC sent";
    const double pcToCardSeconds = static_cast<double>(clock.restart()) / 1000.0;
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();

    // Overrun on purpose: nobody polls while three buffers' worth arrive.
    Click(IDC_CONNECT); // disconnect: kCardPollTimer stops
    ASSERT_EQ(m_dlg->m_cardHandle, nullptr);
    Click(IDC_CARD_CLEAR);
    const Bytes burst = reliability::RandomStream(3 * kQorRxBufferSize, 303);
    for (std::size_t at = 0; at < burst.size(); at += kChunk) {
        m_dlg->SetItemText(IDC_PC_TX_TEXT, BytesToHexText(burst.data() + at, kChunk));
        ASSERT_TRUE(PumpUntil([&] { return !m_dlg->m_serialPort->IsWriting(); }, 10000));
        Click(IDC_PC_SEND);
    }
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->m_serialPort->IsWriting(); }, 10000));
    PumpUntil([] { return false; }, 300); // let cardsim take it all in
    Connect();
    const Bytes tail = reliability::RandomStream(1000, 404);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_cardRxTotal == kQorRxBufferSize; }, 5000))
        << m_dlg->m_cardRxTotal;
    m_dlg->SetItemText(IDC_PC_TX_TEXT, BytesToHexText(tail.data(), 1000));
    Click(IDC_PC_SEND);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_cardRxTotal == kQorRxBufferSize + 1000; }, 5000))
        << m_dlg->m_cardRxTotal;
    QString overrunLog = m_dlg->m_cardRxEdit->Text();
    overrunLog.remove(QStringLiteral("\r\nUart[2]: "));
    Bytes expected(burst.begin(), burst.begin() + kQorRxBufferSize);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(ParseHex(overrunLog) == expected)
        << "not the oldest buffer's worth followed by the later bytes";
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(m_dlg->m_cardRxTotal, kQorRxBufferSize + 1000) << "more arrived than was kept";

    std::printf("[ stats    ] %zu bytes each way: card->PC %.1f s, PC->card %.1f s; "
                "overrun: %zu sent, %d kept, %zu dropped\n",
                size, cardToPcSeconds, pcToCardSeconds, burst.size(), kQorRxBufferSize,
                burst.size() - kQorRxBufferSize);
}
