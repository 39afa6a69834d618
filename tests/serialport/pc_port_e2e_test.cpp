// A card UART tested against the PC port in both directions: the main dialog
// (offscreen) with the real libQORnet.so on one end of a veth pair, cardsim
// on the other, and the PC panel opened on the UART's published pty.
#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "SerialPort.h"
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

using testsupport::CardsimRunner;
using testsupport::VethLink;

namespace {

class PcPortEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::RunningAsRoot()) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        std::string why;
        m_link = VethLink::Create("pce", &why);
        ASSERT_NE(m_link, nullptr) << why;
        m_sim = CardsimRunner::Start(*m_link, {"--card-id", "7"}, &why);
        ASSERT_NE(m_sim, nullptr) << why;
        // The PC port list finds the card's UARTs where cardsim published them.
        setenv("CARDSIM_PTY_DIR", m_sim->PtyDir().c_str(), 1);
        // The library opens its packet sockets in the calling thread's namespace.
        ASSERT_TRUE(m_link->EnterA());
        m_entered = true;

        m_scoped = std::make_unique<plat::ScopedReporter>(m_reporter);
        ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
        plat::SetApplicationDirectoryForTesting(std::filesystem::path(QORNET_PATH).parent_path());
        plat::SetSystemSearchForTesting(false);
        InitParamTables();
        g_netLibrary = plat::LoadLibraryByName("QORnet.dll");
        ASSERT_NE(g_netLibrary, nullptr);
        ASSERT_EQ(ImportNetFunctions(), 1);

        m_dlg = std::make_unique<CCaddisDlg>();
        ASSERT_TRUE(m_dlg->Create());
        const int adapter = Find(IDC_ADAPTER, m_link->InterfaceA());
        ASSERT_GE(adapter, 0) << "the veth end is not in the adapter list";
        m_dlg->ListSelect(IDC_ADAPTER, adapter);
        m_dlg->ListSelect(IDC_CARD_ID, 7);
        Click(IDC_CONNECT);
        ASSERT_NE(m_dlg->m_cardHandle, nullptr) << Messages();
    }

    void TearDown() override {
        m_dlg.reset();
        ResetNetFunctions();
        if (g_netLibrary != nullptr) {
            plat::FreeLibrary(g_netLibrary);
            g_netLibrary = nullptr;
        }
        plat::SetApplicationDirectoryForTesting({});
        plat::SetSystemSearchForTesting(true);
        plat::SetAnsiCodePage("");
        m_scoped.reset();
        m_sim.reset();
        unsetenv("CARDSIM_PTY_DIR");
        if (m_entered) {
            m_link->LeaveToOriginal();
        }
    }

    int Find(int listId, const std::string& text) const {
        for (int i = 0; i < m_dlg->ListCount(listId); ++i) {
            if (m_dlg->ListText(listId, i) == QString::fromStdString(text)) {
                return i;
            }
        }
        return -1;
    }
    void Click(int id) {
        auto* button = qobject_cast<QAbstractButton*>(m_dlg->Item(id));
        ASSERT_NE(button, nullptr);
        button->click();
    }
    static bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > timeoutMs) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    std::string Messages() const {
        std::string all;
        for (const auto& t : m_reporter.Texts()) {
            all += t + " | ";
        }
        return all;
    }

    std::unique_ptr<VethLink> m_link;
    std::unique_ptr<CardsimRunner> m_sim;
    bool m_entered = false;
    plat::RecordingReporter m_reporter;
    std::unique_ptr<plat::ScopedReporter> m_scoped;
    std::unique_ptr<CCaddisDlg> m_dlg;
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
    EXPECT_EQ(m_dlg->ItemText(IDC_PC_TX_TOTAL), QStringLiteral("20"));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_cardRxTotal >= 20; })) << m_dlg->m_cardRxTotal;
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
