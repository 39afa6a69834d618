// SPDX-License-Identifier: MIT
// The main dialog on real (offscreen) widgets, bound to the scripted network
// library through the program's own binding, with a recording reporter.
#pragma once

#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "resource.h"
#include "scripted_qornet.h"

#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cardtest {

// Loads the scripted library once per process and returns its script.
scripted::Script& Script();

class CardPanelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the dialog (after the test has planned the adapters).
    void OpenDialog();
    // Connects with the current selections; the connect must succeed.
    void Connect();

    // The operator's actions on the real widgets.
    void Click(int id);
    void Choose(int listId, int position); // a selection the operator makes
    void Tick();                           // one tick of kCardPollTimer, as the timer delivers it

    QString Text(int id) const { return m_dlg->ItemText(id); }
    QString LogText() const { return m_dlg->m_cardRxEdit->Text(); }
    std::vector<std::string> Messages() const { return m_reporter.Texts(); }
    // Every message so far must be an OK box captioned "提示" owned by the main dialog.
    void ExpectMessagesOwnedByDialog() const;

    scripted::Script& m_script = Script();
    plat::RecordingReporter m_reporter;
    std::unique_ptr<plat::ScopedReporter> m_scopedReporter;
    std::unique_ptr<CCaddisDlg> m_dlg;
};

std::vector<uint8_t> Bytes(const std::string& s);

} // namespace cardtest
