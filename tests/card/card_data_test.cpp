// SPDX-License-Identifier: MIT
// Sending out of a card UART, polling the six UARTs into the log, totals.
#include "card_panel_fixture.h"

#include "platform/CodePage.h"
#include "platform/ReceiveLog.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

using namespace cardtest;

namespace {

// Twenty-two bytes: the twenty characters of text plus CR and LF. The send box starts with this
// text, so a send from an untouched box sends exactly these bytes, and the clear test expects the
// text still there afterwards.
const std::string kInitialText = "UART Send Data Test.\r\n";

// Runs the event loop for ms milliseconds without spinning.
void WaitInEventLoop(int ms) {
    QEventLoop loop;
    // The single-shot timer quits the local loop after ms; until then the loop delivers the
    // dialog's own timer events, which a plain sleep would hold back.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// Selecting UART 5 first routes the send there. The recorded args are the open handle, the UART
// index and the byte count. The total accumulates across sends: 22, then 22 + 22 = 44, in both the
// label and m_cardTxTotal.
TEST_F(CardPanelTest, SendingTheInitialTextSendsItsTwentyTwoBytes) {
    OpenDialog();
    Connect();
    m_dlg->ListSelect(IDC_CARD_UART, 5);
    Click(IDC_CARD_SEND);

    const auto sends = m_script.CallsTo("QOR_SendUartData");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].args,
              (std::vector<long long>{static_cast<long long>(m_script.openHandle), 5, 22}));
    EXPECT_EQ(sends[0].bytes, Bytes(kInitialText));
    EXPECT_EQ(Text(IDC_CARD_TX_TOTAL), "22");
    Click(IDC_CARD_SEND);
    EXPECT_EQ(Text(IDC_CARD_TX_TOTAL), "44");
    EXPECT_EQ(m_dlg->m_cardTxTotal, 44);
    EXPECT_TRUE(Messages().empty());
}

// In hex mode "55 41 52 54" becomes four bytes, and a box of only spaces still calls the library
// with a count of zero. In text mode "é" goes out as the two bytes 0xC3 0xA9, so the total reads
// 2.
TEST_F(CardPanelTest, SendBoxContentsBecomeBytesByMode) {
    struct Case {
        const char* what;
        bool hex;
        QString text;
        std::vector<uint8_t> bytes;
        const char* total;
    } cases[] = {
        {"hex pairs", true, "55 41 52 54", {0x55, 0x41, 0x52, 0x54}, "4"},
        {"hex spaces only still sends, zero bytes", true, "   ", {}, "0"},
        {"text with a non-ASCII character", false, QStringLiteral("é"), {0xc3, 0xa9}, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset clears the recorded calls so each case counts only its own send; each case then
        // reopens and reconnects before setting the mode and text.
        m_script.Reset();
        OpenDialog();
        Connect();
        m_dlg->SetChecked(IDC_CARD_HEX_SEND, c.hex);
        m_dlg->SetItemText(IDC_CARD_TX_TEXT, c.text);
        Click(IDC_CARD_SEND);
        const auto sends = m_script.CallsTo("QOR_SendUartData");
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].args[2], static_cast<long long>(c.bytes.size()));
        EXPECT_EQ(sends[0].bytes, c.bytes);
        EXPECT_EQ(Text(IDC_CARD_TX_TOTAL), c.total);
        EXPECT_TRUE(Messages().empty());
    }
}

// There are three ways a click sends nothing. An empty box makes no library call and shows no
// message. A non-hex character is refused with a message before any call. A nonzero library result
// means one call and a message. In every case the label keeps the seeded "7" and m_cardTxTotal
// stays 0.
TEST_F(CardPanelTest, SendsThatDoNotHappen) {
    struct Case {
        const char* what;
        bool hex;
        QString text;
        int sendResult;
        std::vector<std::string> messages;
        size_t sendCalls;
    } cases[] = {
        {"empty box", false, "", 0, {}, 0},
        {"bad hex character", true, "41 4G", 0, {"有非十六进制数值的字符出现"}, 0},
        {"library refuses", false, "abc", 1, {"发送失败！"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_script.Reset();
        m_reporter.Clear();
        OpenDialog();
        Connect();
        m_dlg->SetItemText(IDC_CARD_TX_TOTAL, "7"); // whatever was there stays
        m_dlg->SetChecked(IDC_CARD_HEX_SEND, c.hex);
        m_dlg->SetItemText(IDC_CARD_TX_TEXT, c.text);
        m_script.PlanResult("QOR_SendUartData", c.sendResult);
        Click(IDC_CARD_SEND);
        EXPECT_EQ(m_script.CallsTo("QOR_SendUartData").size(), c.sendCalls);
        EXPECT_EQ(Messages(), c.messages);
        ExpectMessagesOwnedByDialog();
        EXPECT_EQ(Text(IDC_CARD_TX_TOTAL), "7");
        EXPECT_EQ(m_dlg->m_cardTxTotal, 0);
    }
}

// Hex blocks start with CR LF and put a space after each byte; text blocks end with CR LF. Text
// display stops at the first zero byte while the total counts every byte: {0x41, 0x00, 0x42} shows
// "A" with a total of 3. The data read asks for exactly the waiting count.
TEST_F(CardPanelTest, OneUartsBytesBecomeOneBlockInTheChosenForm) {
    struct Case {
        const char* what;
        bool hex;
        int uart;
        std::vector<uint8_t> bytes;
        QString block;
        const char* total;
    } cases[] = {
        {"hex", true, 2, {0x41, 0x42}, "\r\nUart[2]: 41 42 ", "2"},
        {"text", false, 2, {0x41, 0x42}, "Uart[2]: AB\r\n", "2"},
        {"text stops at a zero byte, the total counts all",
         false,
         0,
         {0x41, 0x00, 0x42},
         "Uart[0]: A\r\n",
         "3"},
        {"hex shows the zero byte", true, 5, {0x41, 0x00, 0x42}, "\r\nUart[5]: 41 00 42 ", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_script.Reset();
        OpenDialog();
        Connect();
        if (c.hex) {
            Click(IDC_CARD_HEX_SHOW);
        }
        // Receive queues bytes in the scripted card for that UART. Tick runs one poll by hand, so
        // the test sees exactly one count read and one data read.
        m_script.Receive(c.uart, c.bytes);
        Tick();
        EXPECT_EQ(LogText(), c.block);
        EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), c.total);
        const auto reads = m_script.CallsTo("QOR_GetUartData");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].args,
                  (std::vector<long long>{static_cast<long long>(m_script.openHandle), c.uart,
                                          static_cast<long long>(c.bytes.size())}));
        // The six counts come from one read of the 327 table.
        const auto counts = m_script.CallsTo("QOR_GetMulParam");
        ASSERT_EQ(counts.size(), 1u);
        // args[1] is the record count, six, one per UART. Record i carries 327, the UART index i
        // and 1.
        EXPECT_EQ(counts[0].args[1], 6);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(counts[0].records[i][0], 327);
            EXPECT_EQ(counts[0].records[i][1], i);
            EXPECT_EQ(counts[0].records[i][2], 1);
        }
    }
}

// With the ANSI code page set to CP936, the four received bytes decode as two characters, while
// the total still counts four bytes.
TEST_F(CardPanelTest, ReceivedTextIsReadInTheAnsiCodePage) {
    ASSERT_TRUE(plat::SetAnsiCodePage("CP936"));
    OpenDialog();
    Connect();
    m_script.Receive(4, {0xc4, 0xe3, 0xba, 0xc3}); // "你好" in CP936
    Tick();
    EXPECT_EQ(LogText(), QStringLiteral("Uart[4]: 你好\r\n"));
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "4");
}

// UART 4 gets data before UART 1, yet one tick logs UART 1 first, because the poll serves UARTs by
// index. The total is 3 + 4 = 7.
TEST_F(CardPanelTest, UartsWithDataAreServedInUartOrderOnOneTick) {
    OpenDialog();
    Connect();
    m_script.Receive(4, Bytes("four"));
    m_script.Receive(1, Bytes("one"));
    Tick();
    EXPECT_EQ(LogText(), "Uart[1]: one\r\nUart[4]: four\r\n");
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "7");
    // Only UARTs with a positive count are read.
    std::vector<long long> uarts;
    for (const auto& c : m_script.CallsTo("QOR_GetUartData")) {
        uarts.push_back(c.args[1]);
    }
    EXPECT_EQ(uarts, (std::vector<long long>{1, 4}));
}

// A failed count read (result 9) ends the tick before any data read. A count word with its top bit
// set (0x8000 or 0xFFFF) counts as negative, so UART 3 is skipped even though two bytes wait,
// while UART 1 is still served. In every case no message appears and the poll stays armed.
TEST_F(CardPanelTest, ATickReadsNothingFurtherWhenTheCountsCannotBeTrusted) {
    struct Case {
        const char* what;
        bool failCountRead;
        uint16_t uart3Word; // what parameter 327 reports for UART 3
        QString log;
        std::vector<long long> uartsRead;
    } cases[] = {
        {"count read fails", true, 2, "", {}},
        {"negative count 0x8000 is skipped", false, 0x8000, "Uart[1]: x\r\n", {1}},
        {"negative count 0xFFFF is skipped", false, 0xffff, "Uart[1]: x\r\n", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_script.Reset();
        OpenDialog();
        Connect();
        m_script.Receive(1, Bytes("x"));
        m_script.Receive(3, Bytes("zz"));
        // This replaces only what the count read reports for UART 3; the bytes actually queued
        // there are unchanged.
        m_script.OverrideWaitingWord(3, c.uart3Word);
        if (c.failCountRead) {
            m_script.PlanResult("QOR_GetMulParam", 9);
        }
        Tick();
        EXPECT_EQ(LogText(), c.log);
        std::vector<long long> uarts;
        for (const auto& call : m_script.CallsTo("QOR_GetUartData")) {
            uarts.push_back(call.args[1]);
        }
        EXPECT_EQ(uarts, c.uartsRead);
        // Polling goes on: the tick re-armed kCardPollTimer (1 ms asked, 10 ms floor).
        EXPECT_TRUE(m_dlg->IsTimerRunning(kCardPollTimer));
        EXPECT_EQ(m_dlg->TimerPeriod(kCardPollTimer), 10u);
        EXPECT_TRUE(Messages().empty());
    }
}

// Tracing the tick: the planned result 6 falls on the first read, UART 1's, which is skipped and
// leaves its bytes queued. UART 2 claims 4 bytes but delivers 0, so nothing is logged for it. UART
// 3 logs "three", giving a total of 5 from three reads.
TEST_F(CardPanelTest, AUartWhoseReadFailsOrDeliversNothingIsSkippedAndTheOthersServed) {
    OpenDialog();
    Connect();
    m_script.Receive(1, Bytes("lost?"));
    m_script.Receive(3, Bytes("three"));
    m_script.OverrideWaitingWord(2, 4); // claims bytes it does not have: delivers 0
    m_script.PlanResult("QOR_GetUartData", 6);
    Tick();
    EXPECT_EQ(LogText(), "Uart[3]: three\r\n");
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "5");
    EXPECT_EQ(m_script.CallsTo("QOR_GetUartData").size(), 3u);
    EXPECT_TRUE(Messages().empty());
    // The bytes the failed read left in the card come on the next tick.
    Tick();
    // The second tick appends UART 1's block after the earlier one.
    EXPECT_EQ(LogText(), "Uart[3]: three\r\nUart[1]: lost?\r\n");
}

// Clear empties the log and both totals but keeps the send box text and the hex display mode. The
// next received "z" is therefore logged as 7A and the receive total restarts at 1.
TEST_F(CardPanelTest, ClearEmptiesTheLogAndBothTotalsAndCountingRestartsFromZero) {
    OpenDialog();
    Connect();
    Click(IDC_CARD_SEND);
    m_script.Receive(0, Bytes("abc"));
    Tick();
    ASSERT_EQ(Text(IDC_CARD_TX_TOTAL), "22");
    ASSERT_EQ(Text(IDC_CARD_RX_TOTAL), "3");
    Click(IDC_CARD_HEX_SHOW);

    Click(IDC_CARD_CLEAR);
    EXPECT_EQ(LogText(), "");
    EXPECT_EQ(Text(IDC_CARD_TX_TOTAL), "0");
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "0");
    // The send box and the display mode are untouched.
    EXPECT_EQ(Text(IDC_CARD_TX_TEXT), QString::fromStdString(kInitialText));
    EXPECT_EQ(m_dlg->m_cardHexDisplay, 1);

    m_script.Receive(0, Bytes("z"));
    Tick();
    EXPECT_EQ(LogText(), "\r\nUart[0]: 7A ");
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "1");
}

// The display mode applies only to blocks appended after a switch. The text block "Uart[2]:
// AB\r\n" is 13 characters long. The hex block "\r\nUart[2]: 41 42 " is 17 characters, filling
// positions 13 to 29, and only those wrap between bytes.
TEST_F(CardPanelTest, SwitchingHexDisplayChangesOnlyLaterBlocks) {
    OpenDialog();
    Connect();
    m_script.Receive(2, Bytes("AB"));
    Tick();
    Click(IDC_CARD_HEX_SHOW);
    EXPECT_EQ(m_dlg->m_cardHexDisplay, 1);
    m_script.Receive(2, Bytes("AB"));
    Tick();
    Click(IDC_CARD_HEX_SHOW);
    EXPECT_EQ(m_dlg->m_cardHexDisplay, 0);
    m_script.Receive(2, Bytes("C"));
    Tick();
    EXPECT_EQ(LogText(), "Uart[2]: AB\r\n\r\nUart[2]: 41 42 Uart[2]: C\r\n");
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "5");
    // Only the hexadecimal block wraps between bytes, and keeps doing so.
    const plat::ReceiveLog& log = *m_dlg->m_cardRxEdit;
    for (std::size_t at = 0; at < log.Length(); ++at) {
        const bool hex = at >= 13 && at < 30;
        EXPECT_EQ(log.WrapAt(at), hex ? plat::Wrap::BetweenBytes : plat::Wrap::AnyCharacter) << at;
    }
}

// UART 5's 10000 bytes exceed the 4096-byte buffer, so its reads ask for 4096, 4096, then 10000 −
// 8192 = 1808 over three ticks; the fourth tick finds nothing. UART 0's "small" is served on the
// first tick ahead of UART 5, giving a total of 10005.
TEST_F(CardPanelTest, AUartWithMoreThanTheBufferWaitingIsServedOverLaterTicksInOrder) {
    OpenDialog();
    Connect();
    Click(IDC_CARD_HEX_SHOW);
    std::vector<uint8_t> big(10000);
    for (size_t i = 0; i < big.size(); ++i) {
        // The i / 256 term shifts the pattern from one 256-byte span to the next, so a repeated or
        // reordered chunk fails the comparison.
        big[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    m_script.Receive(5, big);
    m_script.Receive(0, Bytes("small"));

    for (int tick = 0; tick < 4; ++tick) {
        Tick();
    }
    // Never more than the 4096-byte buffer asked for.
    std::vector<long long> requests5;
    for (const auto& c : m_script.CallsTo("QOR_GetUartData")) {
        EXPECT_LE(c.args[2], 4096);
        if (c.args[1] == 5) {
            requests5.push_back(c.args[2]);
        }
    }
    EXPECT_EQ(requests5, (std::vector<long long>{4096, 4096, 1808}));
    EXPECT_EQ(m_script.Waiting(5), 0u);
    EXPECT_EQ(Text(IDC_CARD_RX_TOTAL), "10005");

    // Every byte arrived once, in order: parse the hex blocks back.
    std::vector<uint8_t> got5;
    // Splitting on CR LF with empty parts skipped leaves one block per read: UART 0's and three of
    // UART 5's. mid(9) then drops the "Uart[5]: " prefix.
    const QStringList blocks = LogText().split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(blocks.size(), 4);
    EXPECT_EQ(blocks[0], "Uart[0]: 73 6D 61 6C 6C ");
    for (qsizetype b = 1; b < blocks.size(); ++b) {
        ASSERT_TRUE(blocks[b].startsWith("Uart[5]: "));
        const QStringList hex = blocks[b].mid(9).split(' ', Qt::SkipEmptyParts);
        for (const auto& h : hex) {
            got5.push_back(static_cast<uint8_t>(h.toUInt(nullptr, 16)));
        }
    }
    EXPECT_EQ(got5, big);
}

TEST_F(CardPanelTest, TheRunningTimerPollsTheCardAfterAConnect) {
    OpenDialog();
    Connect();
    m_script.Receive(3, Bytes("live"));
    QElapsedTimer clock;
    clock.start();
    // This relies on the dialog's running timer instead of Tick, waiting in 5 ms slices for up to
    // three seconds.
    while (LogText().isEmpty() && clock.elapsed() < 3000) {
        WaitInEventLoop(5);
    }
    EXPECT_EQ(LogText(), "Uart[3]: live\r\n");
    // Polls never overlap and keep going.
    const size_t polls = m_script.CallsTo("QOR_GetMulParam").size();
    clock.restart();
    // Three more count reads after the first logged block show that the timer keeps polling on its
    // own.
    while (m_script.CallsTo("QOR_GetMulParam").size() < polls + 3 && clock.elapsed() < 3000) {
        WaitInEventLoop(5);
    }
    EXPECT_GE(m_script.CallsTo("QOR_GetMulParam").size(), polls + 3);
}
