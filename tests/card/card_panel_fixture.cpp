// SPDX-License-Identifier: MIT
#include "card_panel_fixture.h"

#include "scripted_binding.h"

#include "platform/CodePage.h"

#include <QApplication>

#include <cstdlib>

namespace cardtest {

scripted::Script& Script() {
    // The lambda runs once, on the first call; every later call returns the same bound script, so
    // all tests in the process share one loaded library.
    static scripted::Script* script = [] {
        std::string why;
        scripted::Script* bound = BindScriptedQornet(SCRIPTED_QORNET_PATH, &why);
        if (bound == nullptr) {
            // Records why binding failed, then stops the whole process, since no test can run
            // without the library.
            ADD_FAILURE() << why;
            std::abort();
        }
        return bound;
    }();
    return *script;
}

void CardPanelTest::SetUp() {
    m_script.Reset();
    m_scopedReporter = std::make_unique<plat::ScopedReporter>(m_reporter);
    // Bytes and adapter names are UTF-8 here whatever the machine's locale.
    ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
}

void CardPanelTest::TearDown() {
    // The dialog is destroyed before the reporter scope ends, so any message raised while tearing
    // it down is still recorded.
    m_dlg.reset();
    m_scopedReporter.reset();
    plat::SetAnsiCodePage("");
    // A test that nulled a pointer to stand for a missing export gets it back.
    ASSERT_EQ(ImportNetFunctions(), 1);
}

void CardPanelTest::OpenDialog() {
    m_dlg = std::make_unique<CCaddisDlg>();
    ASSERT_TRUE(m_dlg->Create());
    ASSERT_NE(m_dlg->m_cardRxEdit, nullptr);
    // Drops the calls the dialog made while being created, so a test sees only what its own
    // actions cause.
    m_script.ClearCalls();
}

void CardPanelTest::Connect() {
    Click(IDC_CONNECT);
    ASSERT_NE(m_dlg->m_cardHandle, nullptr) << "connect failed";
    m_script.ClearCalls();
}

void CardPanelTest::Click(int id) {
    // qobject_cast yields null when the id is missing or names something other than a button, and
    // the assert turns that into a named failure.
    auto* button = qobject_cast<QAbstractButton*>(m_dlg->Item(id));
    ASSERT_NE(button, nullptr) << "no button " << id;
    button->click();
}

void CardPanelTest::Choose(int listId, int position) {
    auto* combo = qobject_cast<QComboBox*>(m_dlg->Item(listId));
    ASSERT_NE(combo, nullptr) << "no list " << listId;
    ASSERT_LT(position, combo->count());
    combo->setCurrentIndex(position);
    // setCurrentIndex alone does not emit activated, so it is emitted by hand, as an operator's
    // pick would emit it.
    emit combo->activated(position);
}

void CardPanelTest::Tick() {
    m_dlg->Dispatch(plat::msg::Timer, kCardPollTimer, 0);
}

void CardPanelTest::ExpectMessagesOwnedByDialog() const {
    for (const auto& call : m_reporter.Calls()) {
        EXPECT_EQ(call.caption, "提示") << call.text;
        EXPECT_EQ(call.owner, m_dlg.get()) << call.text;
    }
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

} // namespace cardtest

int main(int argc, char** argv) {
    // Real widgets without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
