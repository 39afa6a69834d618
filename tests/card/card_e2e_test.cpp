// SPDX-License-Identifier: MIT
// The card panel end to end: the main dialog (offscreen) with the real
// libQORnet.so, bound by name as the program binds it, talking over a veth
// pair to cardsim in another network namespace.
#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "TextConvert.h"
#include "caddis_over_link.h"
#include "cardsim_runner.h"
#include "resource.h"
#include "veth_link.h"

#include "platform/CodePage.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <string>

namespace {

// Closes a file descriptor at scope end.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

class CardEndToEnd : public testsupport::CaddisOverLink {
protected:
    void SetUp() override {
        // The mebibyte through the send box needs the UART at raw speed.
        BringUp("cde",
                {"--card-id", "5", "--serial", "0x1234:0x5678", "--date", "20130521",
                 "--card-version", "0x0203", "--type", "0x5A06", "--line-timing", "off"},
                false);
    }
    int OpenUart(int port) const {
        return open(m_sim->Uart(0, port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
};

TEST_F(CardEndToEnd, ConnectShowsTheCardsIdentity) {
    ConnectTo(5);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr)
        << (m_reporter.Texts().empty() ? std::string() : m_reporter.Texts().front());
    EXPECT_EQ(m_dlg->ItemText(IDC_CONNECT), "断开");
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_TYPE), "5A06");
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_VERSION), "0203");
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_DATE), "2013.05.21");
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_SERIAL), "0000123400005678");
    EXPECT_TRUE(m_reporter.Texts().empty());
}

TEST_F(CardEndToEnd, UartSettingsReachThePseudoTerminalAndReadBack) {
    ConnectTo(5);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr);
    m_dlg->ListSelect(IDC_CARD_UART, 3);
    m_dlg->ListSelect(IDC_CARD_BAUD, 0);     // 9600
    m_dlg->ListSelect(IDC_CARD_STOPBITS, 1); // "2"
    m_dlg->ListSelect(IDC_CARD_PARITY, 2);   // "Even"
    Click(IDC_SET_UART);

    Fd uart;
    uart.fd = OpenUart(3);
    ASSERT_GE(uart.fd, 0) << m_sim->Uart(0, 3);
    termios tio{};
    ASSERT_EQ(tcgetattr(uart.fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);

    // A pseudo-terminal keeps no parity: the card's parameters show it.
    m_dlg->ListSelect(IDC_CARD_BAUD, 4);
    m_dlg->ListSelect(IDC_CARD_STOPBITS, 0);
    m_dlg->ListSelect(IDC_CARD_PARITY, 0);
    Choose(IDC_CARD_UART, 0);
    Choose(IDC_CARD_UART, 3);
    EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_BAUD), 0);
    EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_STOPBITS), 1);
    EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_PARITY), 2);

    // Line mode is kept by the card.
    Click(IDC_SET_RS485);
    EXPECT_TRUE(m_reporter.Texts().empty());
}

TEST_F(CardEndToEnd, DataFlowsBothWaysBetweenTheDialogAndTheUartLines) {
    ConnectTo(5);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr);
    Fd uart1;
    uart1.fd = OpenUart(1);
    ASSERT_GE(uart1.fd, 0);
    Fd uart2;
    uart2.fd = OpenUart(2);
    ASSERT_GE(uart2.fd, 0);

    // The send box goes out of UART 1.
    m_dlg->ListSelect(IDC_CARD_UART, 1);
    Click(IDC_CARD_SEND);
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_TX_TOTAL), "22");
    std::string line;
    ASSERT_TRUE(PumpUntil([&] {
        char buf[256];
        const ssize_t n = read(uart1.fd, buf, sizeof buf);
        if (n > 0) {
            line.append(buf, static_cast<size_t>(n));
        }
        return line.size() >= 22;
    })) << "got '"
        << line << "'";
    EXPECT_EQ(line, "UART Send Data Test.\r\n");

    // Bytes written to UART 2's line come into the log through the poll.
    ASSERT_EQ(write(uart2.fd, "hello", 5), 5);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_cardRxTotal >= 5; }));
    EXPECT_EQ(m_dlg->m_cardRxEdit->Text(), "Uart[2]: hello\r\n");
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_RX_TOTAL), "5");

    Click(IDC_CARD_HEX_SHOW);
    ASSERT_EQ(write(uart2.fd, "\x01\xfe", 2), 2);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_cardRxTotal >= 7; }));
    EXPECT_EQ(m_dlg->m_cardRxEdit->Text(), "Uart[2]: hello\r\n\r\nUart[2]: 01 FE ");
    EXPECT_TRUE(m_reporter.Texts().empty());
}

// The send box is exact end to end: 1 MiB of random bytes put in as
// hexadecimal, and 1 MiB of random text (lone CR, lone LF, tabs, no-break
// spaces, Chinese) in text mode, each sent in 1 KiB pieces, arrive byte for
// byte at the card UART.
TEST_F(CardEndToEnd, OneMebibyteThroughTheSendBoxArrivesByteExact) {
    ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
    ConnectTo(5);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr);
    Fd uart;
    uart.fd = OpenUart(1);
    ASSERT_GE(uart.fd, 0);
    m_dlg->ListSelect(IDC_CARD_UART, 1);
    constexpr size_t kTotal = 1 << 20;
    constexpr size_t kPiece = 1024;
    std::string got;
    auto readUart = [&] {
        char buf[65536];
        ssize_t n = 0;
        while ((n = read(uart.fd, buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    };
    // Fills the send box piece by piece until kTotal bytes have gone, then
    // waits for every byte at the UART. makePiece gives the box's text and
    // the bytes it stands for.
    std::string sent;
    auto sendAllAndCompare = [&](const auto& makePiece) {
        got.clear();
        sent.clear();
        while (sent.size() < kTotal) {
            const auto [text, bytes] = makePiece();
            m_dlg->SetItemText(IDC_CARD_TX_TEXT, text);
            Click(IDC_CARD_SEND);
            sent += bytes;
            readUart();
        }
        ASSERT_TRUE(PumpUntil(
            [&] {
                readUart();
                return got.size() >= sent.size();
            },
            30000))
            << got.size() << " of " << sent.size() << " bytes; " << Messages();
        EXPECT_EQ(got.size(), sent.size());
        const size_t limit = std::min(sent.size(), got.size());
        size_t at = 0;
        while (at < limit && sent[at] == got[at]) {
            ++at;
        }
        EXPECT_EQ(at, sent.size()) << "first difference";
    };
    std::mt19937 random(13);

    SCOPED_TRACE("hexadecimal");
    m_dlg->SetChecked(IDC_CARD_HEX_SEND, true);
    ASSERT_NO_FATAL_FAILURE(sendAllAndCompare([&] {
        std::string piece(kPiece, '\0');
        for (char& c : piece) {
            c = static_cast<char>(random() & 0xFF);
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
        return std::pair{BytesToHexText(bytes, static_cast<int>(kPiece)), piece};
    }));
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_TX_TOTAL), QString::number(sent.size()));

    SCOPED_TRACE("text");
    Click(IDC_CARD_HEX_SEND); // to text; then the box is refilled piece by piece
    ASSERT_FALSE(m_dlg->IsChecked(IDC_CARD_HEX_SEND));
    const char16_t specials[] = {u'\r', u'\n', u'\t', u'\u00A0', u'\u4E2D', u'\u6587'};
    ASSERT_NO_FATAL_FAILURE(sendAllAndCompare([&] {
        QString piece;
        std::string pieceBytes;
        while (pieceBytes.size() < kPiece) {
            const unsigned pick = random() % 8;
            const QChar c = pick < 2 ? QChar(specials[random() % std::size(specials)])
                                     : QChar(static_cast<char16_t>(0x20 + random() % 0x5F));
            piece += c;
            pieceBytes += QString(c).toStdString();
        }
        return std::pair{piece, pieceBytes};
    }));
    EXPECT_TRUE(m_reporter.Calls().empty()) << Messages();
    plat::SetAnsiCodePage({});
}

TEST_F(CardEndToEnd, ANewCardIdAnswersAfterAPowerCycle) {
    ConnectTo(5);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr);
    bool ran = false;
    QTimer::singleShot(0, [&] {
        auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(window, nullptr);
        window->findChild<QComboBox*>(QStringLiteral("control1000"))->setCurrentIndex(9);
        window->findChild<QPushButton*>(QStringLiteral("control1050"))->click();
        window->findChild<QPushButton*>(QStringLiteral("control1"))->click();
        ran = true;
    });
    Click(IDC_CHANGE_CARD_ID);
    ASSERT_TRUE(ran);
    EXPECT_EQ(m_reporter.Texts(),
              std::vector<std::string>{"设置成功！\r\n\r\n重新上电串口卡以启用新的ID"});

    // Until the power cycle the card still answers to 5 only.
    Click(IDC_CONNECT); // disconnect
    ASSERT_TRUE(m_sim->Signal(SIGHUP));
    m_reporter.Clear();
    ConnectTo(5);
    EXPECT_EQ(m_dlg->m_cardHandle, nullptr);
    EXPECT_EQ(m_reporter.Texts(), std::vector<std::string>{"无法连接串口卡！"});
    ConnectTo(9);
    EXPECT_NE(m_dlg->m_cardHandle, nullptr);
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_TYPE), "5A06");
}

TEST_F(CardEndToEnd, ASilentCardFailsTheConnectAndTheDialogStaysResponsive) {
    ConnectTo(5);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr);
    ASSERT_TRUE(m_sim->Signal(SIGUSR1));

    // Polls of a silent card fail within the library's bound; events still run.
    int fired = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer ping;
    QObject::connect(&ping, &QTimer::timeout, [&] { ++fired; });
    ping.start(50);
    PumpUntil([&] { return fired >= 5; }, 5000);
    EXPECT_GE(fired, 5);
    EXPECT_LT(clock.elapsed(), 3000);
    ping.stop();

    Click(IDC_CONNECT); // disconnect
    clock.restart();
    ConnectTo(5);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(m_dlg->m_cardHandle, nullptr);
    EXPECT_EQ(m_reporter.Texts(), std::vector<std::string>{"无法连接串口卡！"});
    EXPECT_EQ(m_dlg->ItemText(IDC_CONNECT), "连接");

    // Once it speaks again, the same dialog connects.
    ASSERT_TRUE(m_sim->Signal(SIGUSR2));
    ConnectTo(5);
    EXPECT_NE(m_dlg->m_cardHandle, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
