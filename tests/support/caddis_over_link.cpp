// SPDX-License-Identifier: MIT
#include "caddis_over_link.h"
#include "box_texts.h"

#include "NetLibrary.h"
#include "resource.h"

#include "platform/CodePage.h"
#include "platform/DynamicLibrary.h"

#include <QAbstractButton>
#include <QComboBox>

#include <cstdlib>
#include <filesystem>

namespace testsupport {

void CaddisOverLink::BringUp(const std::string& tag, const std::vector<std::string>& cardsimArgs,
                             bool publishUarts) {
    // The skip leaves before anything starts, so m_entered and m_published stay false and TearDown
    // undoes nothing that was never done.
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    std::string why;
    ASSERT_TRUE(m_card.Start(tag, CARDSIM_PATH, cardsimArgs, &why)) << why;
    // m_link and m_sim borrow from m_card, which owns both the link and the runner.
    m_link = m_card.link.get();
    m_sim = m_card.sim.get();
    if (publishUarts) {
        // The PC port list finds the card's UARTs where cardsim published them.
        setenv("CARDSIM_PTY_DIR", m_sim->PtyDir().c_str(), 1);
        m_published = true;
    }
    // The library opens its packet sockets in the calling thread's namespace.
    ASSERT_TRUE(m_link->EnterA());
    // Set only after EnterA succeeds, so TearDown leaves the namespace only if it was entered.
    m_entered = true;

    // The reporter is installed before the dialog exists, so every box it shows is recorded for
    // Messages.
    m_scoped = std::make_unique<plat::ScopedReporter>(m_reporter);
    ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
    // Bound the way the program binds it: "QORnet.dll", next to the executable.
    plat::SetApplicationDirectoryForTesting(std::filesystem::path(QORNET_PATH).parent_path());
    plat::SetSystemSearchForTesting(false);
    // The parameter tables are set up before the library's functions are imported, and the import
    // must report 1.
    InitParamTables();
    g_netLibrary = plat::LoadLibraryByName("QORnet.dll");
    ASSERT_NE(g_netLibrary, nullptr);
    ASSERT_EQ(ImportNetFunctions(), 1);

    m_dlg = std::make_unique<CCaddisDlg>();
    ASSERT_TRUE(m_dlg->Create());
    const int adapter = Find(IDC_ADAPTER, m_link->InterfaceA());
    ASSERT_GE(adapter, 0) << "the veth end is not in the adapter list";
    m_dlg->ListSelect(IDC_ADAPTER, adapter);
}

void CaddisOverLink::TearDown() {
    m_dlg.reset(); // closes the connection while the library is loaded
    ResetNetFunctions();
    if (g_netLibrary != nullptr) {
        plat::FreeLibrary(g_netLibrary);
        g_netLibrary = nullptr;
    }
    plat::SetApplicationDirectoryForTesting({});
    plat::SetSystemSearchForTesting(true);
    plat::SetAnsiCodePage("");
    m_scoped.reset();
    // Resetting the runner stops cardsim. The namespace is left last, after everything that ran
    // inside it.
    m_card.sim.reset();
    m_sim = nullptr;
    if (m_published) {
        unsetenv("CARDSIM_PTY_DIR");
    }
    if (m_entered) {
        m_link->LeaveToOriginal();
    }
}

int CaddisOverLink::Find(int listId, const std::string& text) const {
    const QString wanted = QString::fromStdString(text);
    for (int i = 0; i < m_dlg->ListCount(listId); ++i) {
        // A port's list text can differ from its path, which sits in the tool tip, so both are
        // compared; the first match wins.
        if (m_dlg->ListText(listId, i) == wanted || m_dlg->ListTip(listId, i) == wanted) {
            return i;
        }
    }
    return -1;
}

void CaddisOverLink::Click(int id) {
    auto* button = qobject_cast<QAbstractButton*>(m_dlg->Item(id));
    ASSERT_NE(button, nullptr);
    button->click();
}

void CaddisOverLink::Choose(int listId, int position) {
    auto* combo = qobject_cast<QComboBox*>(m_dlg->Item(listId));
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(position);
    // setCurrentIndex does not emit activated, since Qt sends that only on a user's choice, so it
    // is emitted here to make the handler run.
    emit combo->activated(position);
}

void CaddisOverLink::ConnectTo(int cardId) {
    // cardId is used directly as the list position in the card list.
    m_dlg->ListSelect(IDC_CARD_ID, cardId);
    Click(IDC_CONNECT);
}

std::string CaddisOverLink::Messages() const {
    return testsupport::BoxTexts(m_reporter);
}

} // namespace testsupport
