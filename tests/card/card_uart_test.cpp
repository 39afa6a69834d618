// SPDX-License-Identifier: MIT
// A card UART's settings, its line mode, and the card ID dialog.
#include "card_panel_fixture.h"

#include "CardUart.h"
#include "Uart_ID.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <functional>

using namespace cardtest;

namespace {

using Rec = scripted::Record;

// List 1001 positions: 9600, 19200, 38400, 57600, 115200.
enum { k9600 = 0, k19200 = 1, k38400 = 2, k57600 = 3, k115200 = 4 };

} // namespace

// Each case picks UART, baud, stop-bit and parity positions and expects one four-record block.
// Stop position 1 writes 2 and position 0 writes 1; parity positions are written as they are; the
// last record holds 8 in every case. Baud spans two words: 115200 is 1 × 65536 + 49664, so it
// writes 49664 then 1, while 9600 and 57600 fit in the first word with 0 after.
TEST_F(CardPanelTest, SetUartWritesTheBlockThenApplies) {
    struct Case {
        const char* what;
        int uart, baudPosition, stopPosition, parityPosition;
        std::vector<Rec> block;
    } cases[] = {
        {"UART 3 at 9600, 2, Even",
         3,
         k9600,
         1,
         2,
         {{329, 3, 2, 9600, 0, 0, 0},
          {331, 3, 1, 2, 0, 0, 0},
          {332, 3, 1, 2, 0, 0, 0},
          {334, 3, 1, 8, 0, 0, 0}}},
        {"UART 0 at 115200, 1, None",
         0,
         k115200,
         0,
         0,
         {{329, 0, 2, 49664, 1, 0, 0},
          {331, 0, 1, 1, 0, 0, 0},
          {332, 0, 1, 0, 0, 0, 0},
          {334, 0, 1, 8, 0, 0, 0}}},
        {"UART 5 at 57600, 1, ODD",
         5,
         k57600,
         0,
         1,
         {{329, 5, 2, 57600, 0, 0, 0},
          {331, 5, 1, 1, 0, 0, 0},
          {332, 5, 1, 1, 0, 0, 0},
          {334, 5, 1, 8, 0, 0, 0}}},
    };
    OpenDialog();
    Connect();
    const long long h = static_cast<long long>(m_script.openHandle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_script.ClearCalls();
        // These selections do not start a read of the UART's settings, as the exact two-call list
        // asserted below shows.
        m_dlg->ListSelect(IDC_CARD_UART, c.uart);
        m_dlg->ListSelect(IDC_CARD_BAUD, c.baudPosition);
        m_dlg->ListSelect(IDC_CARD_STOPBITS, c.stopPosition);
        m_dlg->ListSelect(IDC_CARD_PARITY, c.parityPosition);
        Click(IDC_SET_UART);

        ASSERT_EQ(m_script.CallNames(),
                  (std::vector<std::string>{"QOR_SetMulParam", "QOR_SetParam16"}));
        const auto& set = m_script.calls[0];
        // The block write gets the handle, the record count 4 and a trailing 0; the apply call
        // that follows names the chosen UART.
        EXPECT_EQ(set.args, (std::vector<long long>{h, 4, 0}));
        EXPECT_EQ(set.records, c.block);
        EXPECT_EQ(m_script.calls[1].args, (std::vector<long long>{h, 333, 1, c.uart, 0}));
        // The process-wide table holds what was written.
        const ParamRecord& baud = g_uartSettings[4 * c.uart];
        EXPECT_EQ(baud.data[0], c.block[0][3]);
        EXPECT_EQ(baud.data[1], c.block[0][4]);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CardPanelTest, SetUartAppliesEvenWhenTheBlockWriteFailsAndReportsNothing) {
    OpenDialog();
    Connect();
    // Both calls are planned to return nonzero results; the apply still follows the failed block
    // write.
    m_script.PlanResult("QOR_SetMulParam", 4);
    m_script.PlanResult("QOR_SetParam16", 2);
    Click(IDC_SET_UART);
    EXPECT_EQ(m_script.CallNames(),
              (std::vector<std::string>{"QOR_SetMulParam", "QOR_SetParam16"}));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CardPanelTest, ApplyUartSettingsReturnsTheOrOfBothResults) {
    OpenDialog();
    Connect();
    struct Case {
        int setMul, set16, expected;
    } cases[] = {{0, 0, 0}, {4, 0, 4}, {0, 2, 2}, {4, 2, 6}};
    for (const auto& c : cases) {
        m_script.PlanResult("QOR_SetMulParam", c.setMul);
        m_script.PlanResult("QOR_SetParam16", c.set16);
        EXPECT_EQ(ApplyUartSettings(m_dlg->m_cardHandle, 2, 9600, 1, 0), c.expected);
    }
    // With the apply function gone the result is -1; TearDown imports the functions again for
    // later tests.
    g_QOR_SetParam16 = nullptr;
    EXPECT_EQ(ApplyUartSettings(m_dlg->m_cardHandle, 2, 9600, 1, 0), -1);
}

TEST_F(CardPanelTest, CardOperationsWithoutAConnectionSayNotConnected) {
    OpenDialog();
    // The reporter is cleared before each button, so each click must produce exactly one message
    // of its own.
    for (const int button :
         {IDC_SET_UART, IDC_SET_RS232, IDC_SET_RS485, IDC_CHANGE_CARD_ID, IDC_CARD_SEND}) {
        SCOPED_TRACE(button);
        m_reporter.Clear();
        Click(button);
        EXPECT_EQ(Messages(), std::vector<std::string>{"串口卡没有连接"});
        ExpectMessagesOwnedByDialog();
    }
    // Even an empty send box says so.
    m_reporter.Clear();
    m_dlg->SetItemText(IDC_CARD_TX_TEXT, "");
    Click(IDC_CARD_SEND);
    EXPECT_EQ(Messages(), std::vector<std::string>{"串口卡没有连接"});
    // None of the clicks reached the library: each is refused before any call is made.
    EXPECT_TRUE(m_script.calls.empty());
}

TEST_F(CardPanelTest, ChoosingAUartReadsItsSettingsBackIntoTheLists) {
    // Read-back values become list positions: baud by matching its text, stop bits 2 to position 1
    // and 1 or 0 to position 0, parity 0, 1 and 2 as they are and 5 to position 0. 14400 matches
    // no entry, so the baud list keeps its starting k38400. Baud 1 is a prefix of both 19200 and
    // 115200; the list's search starts after entry 0, so it lands on 19200 at position 1.
    struct Case {
        const char* what;
        uint32_t baud;
        uint16_t stop, parity;
        int baudPosition, stopPosition, parityPosition; // expected
    } cases[] = {
        {"9600, 2, Even", 9600, 2, 2, k9600, 1, 2},
        {"57600, 1, ODD", 57600, 1, 1, k57600, 0, 1},
        {"115200 from both words", 115200, 2, 0, k115200, 1, 0},
        {"parity 5 shows None, stop bits 0 show 1, 14400 keeps the list", 14400, 0, 5, k38400, 0,
         0},
        // The list's own prefix search starts after the first entry.
        {"a prefix of several entries", 1, 1, 0, k19200, 0, 0},
    };
    OpenDialog();
    Connect();
    const long long h = static_cast<long long>(m_script.openHandle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_script.ClearCalls();
        // The middle argument is the UART, matching the position chosen below, so these values are
        // what the read returns for UART 2.
        m_script.SetParam(329, 2, c.baud);
        m_script.SetParam(331, 2, c.stop);
        m_script.SetParam(332, 2, c.parity);
        m_script.SetParam(334, 2, 8);
        // A starting point that every expected position differs from where it can.
        m_dlg->ListSelect(IDC_CARD_BAUD, k38400);
        m_dlg->ListSelect(IDC_CARD_STOPBITS, c.stopPosition == 1 ? 0 : 1);
        m_dlg->ListSelect(IDC_CARD_PARITY, c.parityPosition == 2 ? 1 : 2);
        // Unlike ListSelect above, Choose emits activated, and that triggers the single read
        // asserted below.
        Choose(IDC_CARD_UART, 2);

        const auto reads = m_script.CallsTo("QOR_GetMulParam");
        ASSERT_EQ(reads.size(), 1u);
        // The read passes the handle and a count of four records, whose first one carries the
        // chosen UART 2 in its second field.
        EXPECT_EQ(reads[0].args, (std::vector<long long>{h, 4}));
        ASSERT_EQ(reads[0].records.size(), 4u);
        EXPECT_EQ(reads[0].records[0][0], 329);
        EXPECT_EQ(reads[0].records[0][1], 2);
        EXPECT_EQ(reads[0].records[0][2], 2);
        EXPECT_EQ(reads[0].records[3][0], 334);
        EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_BAUD), c.baudPosition);
        EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_STOPBITS), c.stopPosition);
        EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_PARITY), c.parityPosition);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CardPanelTest, ChoosingAUartChangesNothingWhenTheReadFailsOrNoCardIsConnected) {
    OpenDialog();
    m_dlg->ListSelect(IDC_CARD_BAUD, k57600);
    m_dlg->ListSelect(IDC_CARD_STOPBITS, 1);
    m_dlg->ListSelect(IDC_CARD_PARITY, 2);
    m_script.SetParam(329, 1, 9600);

    Choose(IDC_CARD_UART, 1); // not connected: no call at all
    EXPECT_TRUE(m_script.calls.empty());

    Connect();
    // A nonzero result of 5 counts as a failed read, so none of the three lists moves from the
    // positions set above.
    m_script.PlanResult("QOR_GetMulParam", 5);
    Choose(IDC_CARD_UART, 1);
    EXPECT_EQ(m_script.CallNames(), std::vector<std::string>{"QOR_GetMulParam"});

    EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_BAUD), k57600);
    EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_STOPBITS), 1);
    EXPECT_EQ(m_dlg->ListSelection(IDC_CARD_PARITY), 2);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CardPanelTest, LineModeButtonsWriteTheModeOfTheSelectedUart) {
    struct Case {
        int button, mode, result;
        std::vector<std::string> messages;
    } cases[] = {
        {IDC_SET_RS232, 0, 0, {}},
        {IDC_SET_RS485, 1, 0, {}},
        {IDC_SET_RS232, 0, 3, {"设置失败"}},
        {IDC_SET_RS485, 1, 3, {"设置失败"}},
    };
    OpenDialog();
    Connect();
    const long long h = static_cast<long long>(m_script.openHandle);
    // Every case uses UART 4, which appears as the fourth argument of each write.
    m_dlg->ListSelect(IDC_CARD_UART, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << " result " << c.result);
        m_script.ClearCalls();
        m_reporter.Clear();
        m_script.PlanResult("QOR_SetParam16", c.result);
        Click(c.button);
        const auto writes = m_script.CallsTo("QOR_SetParam16");
        ASSERT_EQ(writes.size(), 1u);
        // RS232 writes mode 0 and RS485 mode 1; a nonzero result such as 3 brings the failure
        // message.
        EXPECT_EQ(writes[0].args, (std::vector<long long>{h, 335, c.mode, 4, 0}));
        EXPECT_EQ(Messages(), c.messages);
        ExpectMessagesOwnedByDialog();
    }
    // A missing function counts as a failure.
    m_reporter.Clear();
    g_QOR_SetParam16 = nullptr;
    Click(IDC_SET_RS485);
    EXPECT_EQ(Messages(), std::vector<std::string>{"设置失败"});
}

// ---- the card ID dialog ----------------------------------------------------------

namespace {

// Runs `inside` once the ID dialog's modal loop is up, then closes it with "关闭".
void WhileIdDialogRuns(const std::function<void(QDialog*)>& inside, bool* ran) {
    // A zero delay queues the lambda; Click on the change-ID button blocks inside the ID dialog's
    // modal loop, and that loop is what runs it. A failed ASSERT returns only from the lambda,
    // leaving *ran false for the caller to check.
    QTimer::singleShot(0, [inside, ran] {
        auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(window, nullptr) << "no modal dialog";
        inside(window);
        *ran = true;
        auto* close = window->findChild<QPushButton*>(QStringLiteral("control1"));
        ASSERT_NE(close, nullptr);
        close->click();
    });
}

} // namespace

TEST_F(CardPanelTest, ChangeCardIdRunsTheIdDialogStartingAtIdZero) {
    OpenDialog();
    // Choosing ID 5 before connecting makes 5 the connected card's ID, which stays unchanged at
    // the end.
    Choose(IDC_CARD_ID, 5);
    Connect();
    bool ran = false;
    WhileIdDialogRuns(
        [&](QDialog* window) {
            EXPECT_EQ(window->windowTitle(), "修改串口卡ID");
            auto* list = window->findChild<QComboBox*>(QStringLiteral("control1000"));
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->count(), 64);
            // The list starts at 0, not at the connected ID 5.
            EXPECT_EQ(list->currentIndex(), 0);
            EXPECT_EQ(list->itemText(63), "63");

            // Choose 12 and press "修改" twice: the dialog stays open.
            list->setCurrentIndex(12);
            auto* modify = window->findChild<QPushButton*>(QStringLiteral("control1050"));
            ASSERT_NE(modify, nullptr);
            // The first press uses the script's default result and succeeds; the second is planned
            // to return 1 and fails, giving the two messages checked after the dialog closes.
            modify->click();
            m_script.PlanResult("QOR_SetParam16", 1);
            modify->click();
            EXPECT_TRUE(window->isVisible());
            // Both boxes are owned by the ID dialog, not the main dialog.
            for (const auto& call : m_reporter.Calls()) {
                ASSERT_NE(call.owner, nullptr);
                EXPECT_NE(call.owner, m_dlg.get());
                EXPECT_EQ(call.owner->Window(), window);
                EXPECT_EQ(call.caption, "提示");
            }
        },
        &ran);
    Click(IDC_CHANGE_CARD_ID);
    EXPECT_TRUE(ran);

    const long long h = static_cast<long long>(m_script.openHandle);
    const auto writes = m_script.CallsTo("QOR_SetParam16");
    ASSERT_EQ(writes.size(), 2u);
    // The ID write carries 501, the new ID 12 and two zeros.
    EXPECT_EQ(writes[0].args, (std::vector<long long>{h, 501, 12, 0, 0}));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"设置成功！\r\n\r\n重新上电串口卡以启用新的ID",
                                                    "设置失败！"}));
    // The connection and its ID are untouched: the new ID needs a power cycle.
    EXPECT_EQ(m_dlg->m_cardId, 5);
    EXPECT_NE(m_dlg->m_cardHandle, nullptr);
}

TEST_F(CardPanelTest, IdDialogRefusesTheCurrentIdWithoutWriting) {
    OpenDialog();
    Choose(IDC_CARD_ID, 5);
    Connect();
    // Made directly instead of through the button, so OnModify can be called without a modal loop;
    // m_pMainDlg links it to the main dialog whose ID 5 is compared.
    CUart_ID dialog;
    dialog.m_pMainDlg = m_dlg.get();
    ASSERT_TRUE(dialog.Create());
    dialog.ListSelect(IDC_NEW_CARD_ID, 5);
    // Selecting 5, the connected card's ID, is refused before any call reaches the library, and
    // the message is owned by this dialog.
    dialog.OnModify();
    EXPECT_TRUE(m_script.calls.empty());
    ASSERT_EQ(Messages(), std::vector<std::string>{"选择的ID号是当前串口卡的ID号"});
    EXPECT_EQ(m_reporter.Calls()[0].owner, &dialog);

    // A missing function is a failed write.
    m_reporter.Clear();
    g_QOR_SetParam16 = nullptr;
    dialog.ListSelect(IDC_NEW_CARD_ID, 6);
    // 6 differs from the current ID, so the write is attempted; with the function missing it fails
    // like a nonzero result.
    dialog.OnModify();
    EXPECT_EQ(Messages(), std::vector<std::string>{"设置失败！"});
}
