// SPDX-License-Identifier: MIT
// A card UART tested against the PC port in both directions: the main dialog
// (offscreen) with the real libQORnet.so on one end of a veth pair, cardsim
// on the other, and the PC panel opened on the UART's published pty.
#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "SerialPort.h"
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
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

class PcPortEndToEnd : public testsupport::CaddisOverLink {
protected:
    void SetUp() override {
        BringUp("pce", {"--card-id", "7"}, true);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ConnectTo(7);
        ASSERT_NE(m_dlg->m_cardHandle, nullptr) << Messages();
    }
};

TEST_F(PcPortEndToEnd, ACardUartAndThePcPortExchangeDataBothWays) {
    // Card UART 2 wired to the PC port: its pty, chosen in the PC panel.
    const int position = Find(IDC_PC_PORT, m_sim->Uart(0, 2));
    ASSERT_GE(position, 0) << m_sim->Uart(0, 2) << " is not in the PC port list";
    EXPECT_GE(Find(IDC_PC_PORT, m_sim->Uart(0, 5)), 0);
    EXPECT_LT(Find(IDC_PC_PORT, m_sim->Uart(0, 6)), 0); // six UARTs a card
    m_dlg->ListSelect(IDC_PC_PORT, position);
    Click(IDC_PC_OPEN);
    ASSERT_TRUE(m_dlg->m_serialPort->IsPortOpen()) << Messages();
    m_dlg->ListSelect(IDC_CARD_UART, 2);

    // Card panel → PC log.
    Click(IDC_CARD_SEND);
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_TX_TOTAL), QStringLiteral("22"));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxTotal >= 22; })) << m_dlg->m_pcRxTotal;
    EXPECT_EQ(m_dlg->m_pcRxEdit->Text().toStdString(), "UART Send Data Test.\r\n");
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("22"));

    // PC panel → card log.
    Click(IDC_PC_SEND);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_cardRxTotal >= 20; })) << m_dlg->m_cardRxTotal;
    // The sent total grows on the drain timer once the bytes have gone out.
    EXPECT_TRUE(PumpUntil([&] { return m_dlg->ItemText(IDC_PC_TX_TOTAL) == QStringLiteral("20"); }))
        << m_dlg->ItemText(IDC_PC_TX_TOTAL).toStdString();
    // The card panel ends a text block with a line break of its own.
    EXPECT_EQ(m_dlg->m_cardRxEdit->Text().toStdString(), "Uart[2]: PC Send Data Test.\r\n\r\n");
    EXPECT_EQ(m_dlg->ItemText(IDC_CARD_RX_TOTAL), QStringLiteral("20"));

    // Bytes in hexadecimal, both ways.
    Click(IDC_PC_HEX_SHOW);
    m_dlg->SetChecked(IDC_CARD_HEX_SEND, true);
    m_dlg->SetItemText(IDC_CARD_TX_TEXT, QStringLiteral("00 FF 7E 0D"));
    Click(IDC_CARD_SEND);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_pcRxTotal >= 26; }));
    EXPECT_EQ(m_dlg->m_pcRxEdit->Text().toStdString(), "UART Send Data Test.\r\n00 FF 7E 0D ");
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_RX_TOTAL), QStringLiteral("26"));
    EXPECT_TRUE(m_reporter.Texts().empty()) << Messages();
}

} // namespace
