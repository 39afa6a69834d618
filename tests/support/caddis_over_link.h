// SPDX-License-Identifier: MIT
// The main dialog (offscreen) with the real libQORnet.so, bound by name as the
// program binds it, on one end of a veth pair, and cardsim on the other: the
// fixture the end-to-end tests of both panels share.
#pragma once

#include "CaddisDlg.h"
#include "cardsim_runner.h"
#include "qt_wait.h"
#include "veth_link.h"

#include "platform/MessageReporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class CaddisOverLink : public ::testing::Test {
protected:
    // Creates the link, starts cardsim with extraArgs, binds the library and
    // opens the dialog with the veth end selected as its adapter. With
    // publishUarts the PC port list finds cardsim's UARTs. Call from SetUp()
    // and stop there when it fails (ASSERT_NO_FATAL_FAILURE).
    void BringUp(const std::string& tag, const std::vector<std::string>& cardsimArgs,
                 bool publishUarts);
    void TearDown() override;

    // The position of the item with this text (or, for a port, this path in
    // its tool tip) in a drop-down list, or -1.
    int Find(int listId, const std::string& text) const;
    void Click(int id);
    // Selects as the operator does, so the selection-change handler runs.
    void Choose(int listId, int position);
    void ConnectTo(int cardId);
    // Runs the event loop until done() holds or the time is up.
    static ::testing::AssertionResult PumpUntil(const std::function<bool()>& done,
                                                int timeoutMs = 5000) {
        return testsupport::PumpUntil(done, timeoutMs);
    }
    // Every message the dialog showed, for failure output.
    std::string Messages() const;

    CardsimOnLink m_card;
    VethLink* m_link = nullptr;
    CardsimRunner* m_sim = nullptr;
    plat::RecordingReporter m_reporter;
    std::unique_ptr<plat::ScopedReporter> m_scoped;
    std::unique_ptr<CCaddisDlg> m_dlg;

private:
    bool m_entered = false;
    bool m_published = false;
};

} // namespace testsupport
