// SPDX-License-Identifier: MIT
// Adapter list, connect / disconnect and the card's identity.
#include "card_panel_fixture.h"

#include "platform/CodePage.h"

#include <QComboBox>

using namespace cardtest;

namespace {

// These are the label texts the tests expect when a read fails, in the order type, version, date,
// serial. kIdentityLabels gives the matching controls.
const char* const kTemplateLabels[] = {"0000", "0000", "0000.00.00", "0000000000000000"};
const int kIdentityLabels[] = {IDC_CARD_TYPE, IDC_CARD_VERSION, IDC_CARD_DATE, IDC_CARD_SERIAL};

// Scripts what each identity read returns. The connect test expects them shown as "ABCD", "0102",
// "2013.05.21" and, from the two 32-bit halves 1 and 2, "0000000100000002".
void PlanIdentity(scripted::Script& s) {
    s.SetParam(635, 0, 0xabcd);
    s.SetParam(511, 0, 0x0102);
    s.SetParam(481, 0, 0x20130521);
    s.SetParam(340, 0, 1);
    s.SetParam(340, 1, 2);
}

} // namespace

TEST_F(CardPanelTest, AdapterListShowsTheLibrarysNamesInOrderAndSelectsTheFirst) {
    m_script.adapters = {"eth0", "veth-卡1"};
    OpenDialog();
    ASSERT_EQ(m_dlg->ListCount(IDC_ADAPTER), 2);
    EXPECT_EQ(m_dlg->ListText(IDC_ADAPTER, 0), "eth0");
    EXPECT_EQ(m_dlg->ListText(IDC_ADAPTER, 1), QStringLiteral("veth-卡1"));
    EXPECT_EQ(m_dlg->ListSelection(IDC_ADAPTER), 0);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CardPanelTest, AdapterNamesAreReadInTheAnsiCodePage) {
    ASSERT_TRUE(plat::SetAnsiCodePage("CP936"));
    m_script.adapters = {"veth-\xbf\xa8"}; // "卡" in CP936
    OpenDialog();
    ASSERT_EQ(m_dlg->ListCount(IDC_ADAPTER), 1);
    EXPECT_EQ(m_dlg->ListText(IDC_ADAPTER, 0), QStringLiteral("veth-卡"));
}

// The count claimed is 40, but only 16 slots are listed. The 300-character name shows as its first
// 256 characters, and the unterminated 256-character name in slot 3 does not run into slot 4.
TEST_F(CardPanelTest, AdapterListReadsOnlyTheSixteenSlotsAndEachSlotWithinItsSize) {
    // More names claimed than the buffer has slots, one filling its slot
    // without a terminator.
    m_script.adapters.assign(16, "if");
    m_script.adapters[15] = std::string(300, 'x');
    m_script.adapters[3] = std::string(256, 'y');
    m_script.reportedAdapterCount = 40;
    OpenDialog();
    ASSERT_EQ(m_dlg->ListCount(IDC_ADAPTER), 16);
    EXPECT_EQ(m_dlg->ListText(IDC_ADAPTER, 3), QString(256, 'y'));
    EXPECT_EQ(m_dlg->ListText(IDC_ADAPTER, 4), "if");
    EXPECT_EQ(m_dlg->ListText(IDC_ADAPTER, 15), QString(256, 'x'));
}

// A nonzero result such as 3 discards the names the library wrote. In both cases nothing is
// selected (-1) and no message is shown.
TEST_F(CardPanelTest, AdapterListStaysEmptyWhenTheLibraryFailsOrListsNothing) {
    struct Case {
        const char* what;
        int result;
        std::vector<std::string> adapters;
    } cases[] = {
        {"failing call", 3, {"eth0"}},
        {"no adapter", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by both cases, so the script is reset before each one.
        m_script.Reset();
        m_script.adapters = c.adapters;
        m_script.PlanResult("QOR_FindNetCard", c.result);
        OpenDialog();
        EXPECT_EQ(m_dlg->ListCount(IDC_ADAPTER), 0);
        EXPECT_EQ(m_dlg->ListSelection(IDC_ADAPTER), -1);
        EXPECT_TRUE(Messages().empty());
    }
}

// With an empty adapter list, the open call receives adapter -1 and ID 0. A planned result of 1
// makes it a refusal.
TEST_F(CardPanelTest, ConnectWithNoAdapterAsksForAdapterMinusOneAndReportsTheRefusal) {
    OpenDialog();
    m_script.PlanResult("QOR_Open", 1);
    Click(IDC_CONNECT);

    const auto opens = m_script.CallsTo("QOR_Open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, (std::vector<long long>{-1, 0}));
    EXPECT_EQ(Messages(), std::vector<std::string>{"无法连接串口卡！"});
    ExpectMessagesOwnedByDialog();
    EXPECT_EQ(m_dlg->m_cardHandle, nullptr);
    EXPECT_EQ(Text(IDC_CONNECT), "连接");
    EXPECT_FALSE(m_dlg->IsTimerRunning(kCardPollTimer));
    // Nothing is read from a card that is not there.
    EXPECT_EQ(m_script.calls.size(), 1u);
}

// The chosen list positions, adapter 1 and ID 7, are passed as the open call's arguments.
TEST_F(CardPanelTest, ConnectOpensTheChosenAdapterAndIdShowsIdentityAndStartsPolling) {
    m_script.adapters = {"eth0", "eth1"};
    PlanIdentity(m_script);
    OpenDialog();
    Choose(IDC_ADAPTER, 1);
    Choose(IDC_CARD_ID, 7);
    Click(IDC_CONNECT);

    const auto opens = m_script.CallsTo("QOR_Open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, (std::vector<long long>{1, 7}));
    EXPECT_EQ(m_dlg->m_cardId, 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m_dlg->m_cardHandle), m_script.openHandle);
    EXPECT_EQ(Text(IDC_CONNECT), "断开");
    EXPECT_EQ(Text(IDC_CARD_TYPE), "ABCD");
    EXPECT_EQ(Text(IDC_CARD_VERSION), "0102");
    EXPECT_EQ(Text(IDC_CARD_DATE), "2013.05.21");
    EXPECT_EQ(Text(IDC_CARD_SERIAL), "0000000100000002");
    EXPECT_EQ(m_dlg->m_cardType, 0xabcd);
    EXPECT_EQ(m_dlg->m_cardVersion, 0x0102);
    EXPECT_EQ(m_dlg->m_cardDate, 0x20130521u);
    // 5 ms asked; the platform's floor is 10 ms.
    EXPECT_TRUE(m_dlg->IsTimerRunning(kCardPollTimer));
    EXPECT_EQ(m_dlg->TimerPeriod(kCardPollTimer), 10u);
    EXPECT_TRUE(Messages().empty());

    // The identity is read with the new handle: type, version, date, both halves.
    std::vector<std::vector<long long>> reads;
    // Keeps the 16- and 32-bit reads in call order, to show each one used the handle just opened.
    for (const auto& c : m_script.calls) {
        if (c.fn == "QOR_GetParam16" || c.fn == "QOR_GetParam32") {
            reads.push_back(c.args);
        }
    }
    const long long h = static_cast<long long>(m_script.openHandle);
    EXPECT_EQ(reads, (std::vector<std::vector<long long>>{
                         {h, 635, 0}, {h, 511, 0}, {h, 481, 0}, {h, 340, 0}, {h, 340, 1}}));
}

TEST_F(CardPanelTest, AFailedIdentityReadKeepsOnlyItsOwnLabel) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> failing;
        const char* expected[4];
    } cases[] = {
        {"type", {{635, 0}}, {"0000", "0102", "2013.05.21", "0000000100000002"}},
        {"version", {{511, 0}}, {"ABCD", "0000", "2013.05.21", "0000000100000002"}},
        {"date", {{481, 0}}, {"ABCD", "0102", "0000.00.00", "0000000100000002"}},
        {"serial half 0", {{340, 0}}, {"ABCD", "0102", "2013.05.21", "0000000000000000"}},
        {"serial half 1", {{340, 1}}, {"ABCD", "0102", "2013.05.21", "0000000000000000"}},
        {"all", {{635, 0}, {511, 0}, {481, 0}, {340, 0}, {340, 1}}, {}},
    };
    // Each case resets the script, re-plans the identity and marks only its own reads as failing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_script.Reset();
        PlanIdentity(m_script);
        for (const auto& [address, index] : c.failing) {
            m_script.FailRead(address, index);
        }
        OpenDialog();
        Click(IDC_CONNECT);
        for (int i = 0; i < 4; ++i) {
            // A null expected text falls back to the template. The "all" case gives {}, so all
            // four labels expect their templates.
            const char* want = c.expected[i] != nullptr ? c.expected[i] : kTemplateLabels[i];
            EXPECT_EQ(Text(kIdentityLabels[i]), want) << "label " << kIdentityLabels[i];
        }
        // Both halves of the serial number are always asked for.
        EXPECT_EQ(m_script.CallsTo("QOR_GetParam32").size(), 3u);
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(Text(IDC_CONNECT), "断开");
    }
}

// The second press closes the handle that was opened, makes no other call and reads the ID list
// again, so m_cardId becomes 9.
TEST_F(CardPanelTest, SecondPressDisconnectsAndTakesTheIdAgain) {
    PlanIdentity(m_script);
    OpenDialog();
    Choose(IDC_CARD_ID, 3);
    Connect();
    Choose(IDC_CARD_ID, 9);
    Click(IDC_CONNECT);

    const auto closes = m_script.CallsTo("QOR_Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].args[0], static_cast<long long>(m_script.openHandle));
    EXPECT_EQ(m_script.calls.size(), 1u);
    EXPECT_EQ(m_dlg->m_cardHandle, nullptr);
    EXPECT_EQ(m_dlg->m_cardId, 9);
    EXPECT_EQ(Text(IDC_CONNECT), "连接");
    // The identity stays on show and polling goes on with the zero handle.
    EXPECT_EQ(Text(IDC_CARD_DATE), "2013.05.21");
    EXPECT_TRUE(m_dlg->IsTimerRunning(kCardPollTimer));
    m_script.ClearCalls();
    // After disconnecting, a poll tick asks QOR_GetMulParam with handle 0 and never reads UART
    // data. Nothing is logged.
    Tick();
    const auto polls = m_script.CallsTo("QOR_GetMulParam");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].args[0], 0);
    EXPECT_TRUE(m_script.CallsTo("QOR_GetUartData").empty());
    EXPECT_TRUE(LogText().isEmpty());
    EXPECT_TRUE(Messages().empty());

    // A third press connects again with the new ID.
    Click(IDC_CONNECT);
    EXPECT_EQ(m_script.CallsTo("QOR_Open").back().args, (std::vector<long long>{-1, 9}));
    EXPECT_EQ(Text(IDC_CONNECT), "断开");
}

// Runs in both connection states. With no ID selected, m_cardId becomes -1 and the message comes
// before any open or close, so the connection is left as it was.
TEST_F(CardPanelTest, NoCardIdSelectedIsReportedBeforeConnectOrDisconnect) {
    OpenDialog();
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        if (connected) {
            m_dlg->ListSelect(IDC_CARD_ID, 0);
            Connect();
        }
        m_reporter.Clear();
        m_dlg->ListSelect(IDC_CARD_ID, -1);
        Click(IDC_CONNECT);
        EXPECT_EQ(Messages(), std::vector<std::string>{"串口卡ID超出范围"});
        ExpectMessagesOwnedByDialog();
        EXPECT_EQ(m_dlg->m_cardId, -1);
        EXPECT_TRUE(m_script.CallsTo("QOR_Open").empty());
        EXPECT_TRUE(m_script.CallsTo("QOR_Close").empty());
        EXPECT_EQ(m_dlg->m_cardHandle != nullptr, connected);
        EXPECT_EQ(Text(IDC_CONNECT), connected ? "断开" : "连接");
    }
}

// A null g_QOR_Open gives the same message as a refusal. ImportNetFunctions, returning 1, restores
// the pointers before the next step.
TEST_F(CardPanelTest, MissingOpenOrCloseIsHandledAsTheirFailure) {
    OpenDialog();
    g_QOR_Open = nullptr;
    Click(IDC_CONNECT);
    EXPECT_EQ(Messages(), std::vector<std::string>{"无法连接串口卡！"});
    EXPECT_EQ(m_dlg->m_cardHandle, nullptr);
    ASSERT_EQ(ImportNetFunctions(), 1);

    Connect();
    // A null g_QOR_Close still drops the handle and resets the button without a new message; the
    // one message is the one from the failed open.
    g_QOR_Close = nullptr;
    Click(IDC_CONNECT);
    EXPECT_EQ(m_dlg->m_cardHandle, nullptr);
    EXPECT_EQ(Text(IDC_CONNECT), "连接");
    EXPECT_EQ(Messages().size(), 1u);
}

// Destroying the dialog while connected closes the open handle exactly once.
TEST_F(CardPanelTest, AnOpenConnectionIsClosedWhenTheDialogEnds) {
    OpenDialog();
    Connect();
    m_dlg.reset();
    const auto closes = m_script.CallsTo("QOR_Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].args[0], static_cast<long long>(m_script.openHandle));
}

// After a disconnect, destroying the dialog makes no close call.
TEST_F(CardPanelTest, ADisconnectedDialogClosesNothingWhenItEnds) {
    OpenDialog();
    Connect();
    Click(IDC_CONNECT);
    m_script.ClearCalls();
    m_dlg.reset();
    EXPECT_TRUE(m_script.CallsTo("QOR_Close").empty());
}
