// SPDX-License-Identifier: MIT
// The dialog layer on real widgets (offscreen): message map order, operator
// vs programmatic selection, list operations, timers, SendMessage and
// PostMessage from other threads, the end of a window.
#include "platform/Dialog.h"
#include "platform/QtReporter.h"
#include "platform/ReceiveLog.h"

#include "qt_wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using plat::ControlKind;
using plat::ControlTemplate;

// Control identifiers: each appears once in kControls, and Item, the list and label calls and the
// message map entries all find their control by it.
constexpr int kButton = 10;
constexpr int kCheck = 11;
constexpr int kList = 12;
constexpr int kLog = 14;
constexpr int kLabel = 15;
// A private message number handled by OnByte; kUserByte + 1 serves in the first test as a number
// the map has no entry for.
constexpr unsigned kUserByte = plat::msg::User + 7;

// Controls the dialog builds on Create; the group box's -1 is an identifier no test addresses, and
// only the log carries an extra style.
constexpr ControlTemplate kControls[] = {
    {kButton, ControlKind::PushButton, "Go", 10, 10, 50, 14},
    {kCheck, ControlKind::CheckBox, "Hex", 10, 30, 44, 10},
    {kList, ControlKind::DropDownList, "", 10, 50, 48, 119},
    {kLog, ControlKind::MultiLineEdit, "", 70, 10, 100, 80, plat::style::ReceiveLog},
    {kLabel, ControlKind::Label, "0", 10, 70, 40, 8},
    {-1, ControlKind::GroupBox, "Frame", 2, 2, 180, 100},
};
// Items the drop-down list starts with; the prefix cases depend on this order, since "115200" and
// "1152" both begin with "1152".
constexpr std::string_view kItems[] = {"9600", "19200", "115200", "1152"};
// Fills kList with kItems when the dialog is created, so ListCount gives 4 before any ListAdd.
constexpr plat::ListInitData kInit[] = {{kList, kItems}};
constexpr plat::DialogTemplate kTemplate{900, "Test", "宋体", 9, 200, 120, true, kControls, kInit};

// Each handler appends to a public vector, so tests compare what ran, with what values and in what
// order.
class TestDialog : public plat::Dialog {
public:
    TestDialog() : plat::Dialog(kTemplate) {}

    // Button clicks and selection changes in the order they were handled; bytes and onUiThread
    // grow together, one entry per kUserByte handled.
    std::vector<std::string> calls;
    std::vector<unsigned> bytes;
    std::vector<bool> checkStates;
    std::vector<std::uintptr_t> ticks;
    std::vector<bool> onUiThread;

    void OnFirstButton() { calls.push_back("first"); }
    void OnSecondButton() { calls.push_back("second"); }
    // Reads the box's state inside the handler, so the recorded value shows whether the toggle had
    // already happened when the handler ran.
    void OnCheck() { checkStates.push_back(IsChecked(kCheck)); }
    // Records the selection the handler sees, e.g. "sel 1" after activated(1).
    void OnListChange() { calls.push_back("sel " + std::to_string(ListSelection(kList))); }
    // Returns w + l so a caller can check the result came back: Dispatch(kUserByte, 5, 10) gives
    // 15.
    plat::LRESULT OnByte(plat::WPARAM w, plat::LPARAM l) {
        bytes.push_back(static_cast<unsigned>(w));
        onUiThread.push_back(QThread::currentThread() == qApp->thread());
        return static_cast<plat::LRESULT>(w) + l;
    }
    // Keeps the timer number, letting the timer tests tell timer 1's ticks from timer 2's.
    void OnTimer(std::uintptr_t id) { ticks.push_back(id); }

protected:
    // The entries are matched in order, so the two kButton entries test that only the first one
    // runs.
    std::span<const plat::MessageMapEntry> MessageMap() const override {
        using namespace plat;
        static constexpr MessageMapEntry kMap[] = {
            OnClicked<&TestDialog::OnFirstButton>(kButton),
            // Never reached: the first matching entry wins.
            OnClicked<&TestDialog::OnSecondButton>(kButton),
            OnClicked<&TestDialog::OnCheck>(kCheck),
            OnSelChange<&TestDialog::OnListChange>(kList),
            OnMessage<&TestDialog::OnByte>(kUserByte),
            OnTimerMessage<&TestDialog::OnTimer>(),
        };
        return kMap;
    }
};

using testsupport::PumpUntil;

// Every test starts with a created dialog; the ASSERT in SetUp stops a test whose dialog could not
// be created.
class DialogLayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dlg.Create()); }
    TestDialog m_dlg;
};

TEST_F(DialogLayerTest, FirstMatchingEntryWinsAndUnmatchedGoToDefault) {
    qobject_cast<QPushButton*>(m_dlg.Item(kButton))->click();
    EXPECT_EQ(m_dlg.calls, std::vector<std::string>{"first"});
    // Notification code matters: a selection change on the button matches nothing.
    m_dlg.Dispatch(plat::msg::Command, plat::MakeCommandParam(kButton, plat::notify::SelChange), 0);
    EXPECT_EQ(m_dlg.calls.size(), 1u);
    // Dispatch hands back the handler's result, 5 + 10; the next line's message, with no entry,
    // gives 0 and leaves the window open.
    EXPECT_EQ(m_dlg.Dispatch(kUserByte, 5, 10), 15);
    EXPECT_EQ(m_dlg.Dispatch(kUserByte + 1, 5, 10), 0);
    EXPECT_TRUE(m_dlg.IsOpen());
}

// Two clicks record true then false: the box had already changed state when OnCheck read it.
TEST_F(DialogLayerTest, CheckBoxTogglesBeforeItsHandlerRuns) {
    auto* box = qobject_cast<QCheckBox*>(m_dlg.Item(kCheck));
    box->click();
    box->click();
    EXPECT_EQ(m_dlg.checkStates, (std::vector<bool>{true, false}));
    // Setting the state from code is no click.
    m_dlg.SetChecked(kCheck, true);
    EXPECT_EQ(m_dlg.checkStates.size(), 2u);
    EXPECT_TRUE(m_dlg.IsChecked(kCheck));
}

// Selecting from code returns the index but calls no handler; only the combo box's activated
// signal counts as a selection change.
TEST_F(DialogLayerTest, OnlyTheOperatorsSelectionIsASelectionChange) {
    auto* combo = qobject_cast<QComboBox*>(m_dlg.Item(kList));
    // Template items, no selection yet.
    EXPECT_EQ(m_dlg.ListCount(kList), 4);
    // -1 means no item is selected, and ItemText then gives an empty string.
    EXPECT_EQ(m_dlg.ListSelection(kList), -1);
    EXPECT_EQ(m_dlg.ItemText(kList), QString());
    EXPECT_EQ(m_dlg.ListSelect(kList, 2), 2);
    EXPECT_TRUE(m_dlg.calls.empty());
    // The operator picks an item: activated.
    combo->setCurrentIndex(1);
    emit combo->activated(1);
    EXPECT_EQ(m_dlg.calls, std::vector<std::string>{"sel 1"});
    // Index 9 is past the four items: the call returns -1 and leaves no item selected.
    EXPECT_EQ(m_dlg.ListSelect(kList, 9), -1);
    EXPECT_EQ(m_dlg.ListSelection(kList), -1);
}

TEST_F(DialogLayerTest, ListItemDataAndPrefixSearch) {
    for (int i = 0; i < 4; ++i)
        m_dlg.ListSetData(kList, i, 1000 + i);
    EXPECT_EQ(m_dlg.ListData(kList, 3), 1003);
    // Index 4 is one past the last item, so -1 comes back instead of data.
    EXPECT_EQ(m_dlg.ListData(kList, 4), -1);
    EXPECT_EQ(m_dlg.ListFindData(kList, 1002), 2);
    EXPECT_EQ(m_dlg.ListFindData(kList, 7), -1);

    // The search begins at after + 1 and wraps: after 3, "1152" checks 9600 and 19200 and finds
    // 115200 at 2; after 0, "9600" reaches index 0 only once it has wrapped.
    struct Case {
        int after;
        const char* prefix;
        int found;
    };
    // Items: 9600, 19200, 115200, 1152. The search starts after `after`
    // and wraps round; -1 searches from the start.
    const Case cases[] = {
        {0, "1152", 2}, {2, "1152", 3},   {3, "1152", 2}, {-1, "19", 1},
        {0, "9600", 0}, {0, "14400", -1}, {-1, "", 0},
    };
    for (const Case& c : cases) {
        // Selects item 1 before each search, so a case without a match can show that the selection
        // is left at 1.
        m_dlg.ListSelect(kList, 1);
        const int found = m_dlg.ListSelectPrefix(kList, c.after, QString::fromLatin1(c.prefix));
        EXPECT_EQ(found, c.found) << c.after << " " << c.prefix;
        // Without a match the selection stays.
        EXPECT_EQ(m_dlg.ListSelection(kList), c.found == -1 ? 1 : c.found);
    }
    // ListAdd returns the new item's index, 4, the count before it was added.
    const int added = m_dlg.ListAdd(kList, QStringLiteral("x"));
    EXPECT_EQ(added, 4);
    m_dlg.ListClear(kList);
    EXPECT_EQ(m_dlg.ListCount(kList), 0);
    // On an empty list no prefix can match, so -1 comes back.
    EXPECT_EQ(m_dlg.ListSelectPrefix(kList, -1, QStringLiteral("x")), -1);
}

TEST_F(DialogLayerTest, LabelsTakeSignedIntegers) {
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int; the label
    // must show the full minimum.
    m_dlg.SetItemInt(kLabel, -2147483647 - 1);
    EXPECT_EQ(m_dlg.ItemText(kLabel), QStringLiteral("-2147483648"));
    m_dlg.SetItemInt(kLabel, 22);
    EXPECT_EQ(m_dlg.ItemText(kLabel), QStringLiteral("22"));
}

// Setting a timer number again replaces its period, and a 1 ms request is raised to 10 ms.
TEST_F(DialogLayerTest, TimersByNumberReplaceOnSetWithTenMillisecondFloor) {
    m_dlg.SetTimer(1, 1);
    EXPECT_EQ(m_dlg.TimerPeriod(1), 10u);
    m_dlg.SetTimer(1, 150);
    EXPECT_EQ(m_dlg.TimerPeriod(1), 150u);
    // Long enough never to tick here, however slow the machine.
    m_dlg.SetTimer(1, 600000);
    EXPECT_EQ(m_dlg.TimerPeriod(1), 600000u);
    m_dlg.SetTimer(2, 20);
    // Timer 1 now runs at 600000 ms, so the three ticks collected while pumping events must come
    // from timer 2.
    ASSERT_TRUE(PumpUntil([&] { return m_dlg.ticks.size() >= 3; }));
    // Only timer 2 is fast enough to have ticked.
    for (auto id : m_dlg.ticks)
        EXPECT_EQ(id, 2u);
    m_dlg.KillTimer(2);
    m_dlg.KillTimer(1);
    EXPECT_FALSE(m_dlg.IsTimerRunning(2));
    // After both kills, 60 ms of pumping, several of timer 2's 20 ms periods, must add no tick.
    const auto seen = m_dlg.ticks.size();
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 60)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(m_dlg.ticks.size(), seen);
}

TEST_F(DialogLayerTest, TimersKeepRunningWhileAMessageBoxIsOpen) {
    // With the Qt reporter in place, MessageBox opens a real QMessageBox, which the watcher finds
    // as the active modal widget.
    plat::QtMessageReporter reporter;
    plat::ScopedReporter scoped(reporter);
    m_dlg.SetTimer(2, 10);
    std::size_t ticksDuringBox = 0;
    bool boxSeen = false;
    // Closes the box once timer 2 has ticked three times under it (or after
    // five seconds, when the check below fails).
    QElapsedTimer elapsed;
    elapsed.start();
    // MessageBox blocks in its own event loop; this timer, polling every 5 ms, is the only code
    // that runs under the box and closes it.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (!boxSeen) {
            boxSeen = true;
            // Clears the ticks on first sight of the box, so only ticks counted while it is open
            // are checked.
            m_dlg.ticks.clear();
        }
        if (m_dlg.ticks.size() >= 3 || elapsed.elapsed() > 5000) {
            ticksDuringBox = m_dlg.ticks.size();
            box->accept();
        }
    });
    watcher.start(5);
    m_dlg.MessageBox(QStringLiteral("text"), QStringLiteral("提示"));
    watcher.stop();
    m_dlg.KillTimer(2);
    EXPECT_TRUE(boxSeen);
    EXPECT_GE(ticksDuringBox, 3u);
}

// A worker sends 5000 messages with wParam i & 0xFF and lParam 1 and expects (i & 0xFF) + 1 back:
// for i = 300, 44 + 1 = 45.
TEST_F(DialogLayerTest, SendMessageRunsOnTheUiThreadInOrderAndReturnsTheResult) {
    constexpr int kCount = 5000;
    std::atomic<bool> resultsRight{true};
    std::atomic<bool> finished{false};
    plat::WindowHandle handle = m_dlg.Handle();
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            if (handle.SendMessage(kUserByte, static_cast<plat::WPARAM>(i & 0xFF), 1) !=
                (i & 0xFF) + 1)
                resultsRight = false;
        }
        finished = true;
    });
    // The main thread must keep pumping events while the worker waits in SendMessage; without that
    // no send would be served.
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }, 20000));
    worker.join();
    EXPECT_TRUE(resultsRight);
    // bytes must hold every send in the order sent, and each handler call must have run on the UI
    // thread.
    ASSERT_EQ(m_dlg.bytes.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(m_dlg.bytes[i], static_cast<unsigned>(i & 0xFF)) << i;
    for (bool ui : m_dlg.onUiThread)
        ASSERT_TRUE(ui);
}

// Three threads send 500 messages each; all 1500 must reach OnByte, none lost.
TEST_F(DialogLayerTest, SeveralSendersAreServedOneAtATime) {
    plat::WindowHandle handle = m_dlg.Handle();
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                handle.SendMessage(kUserByte, static_cast<plat::WPARAM>(t), 0);
            ++done;
        });
    }
    ASSERT_TRUE(PumpUntil([&] { return done.load() == 3; }, 20000));
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(m_dlg.bytes.size(), 1500u);
}

TEST_F(DialogLayerTest, SendFromTheUiThreadCallsDirectly) {
    // On the UI thread the handler runs at once, so 3 + 4 comes back without pumping events.
    EXPECT_EQ(m_dlg.SendMessage(kUserByte, 3, 4), 7);
    EXPECT_EQ(m_dlg.bytes, std::vector<unsigned>{3});
}

TEST_F(DialogLayerTest, PostMessageQueuesAndCallRunsOnTheUiThread) {
    plat::WindowHandle handle = m_dlg.Handle();
    EXPECT_TRUE(handle.PostMessage(kUserByte, 9, 0));
    // PostMessage has only queued the message: the handler runs once events are pumped.
    EXPECT_TRUE(m_dlg.bytes.empty()); // queued, not run
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg.bytes.empty(); }));
    EXPECT_EQ(m_dlg.bytes, std::vector<unsigned>{9});

    std::atomic<bool> ranOnUi{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        // Call blocks the worker until the UI thread has run the lambda, which is why the main
        // thread pumps until it returns.
        handle.Call([&] { ranOnUi = QThread::currentThread() == qApp->thread(); });
        returned = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnUi);
}

// Uses its own dialog instead of the fixture's, so it can destroy the window while a sender waits.
TEST(DialogLayerEnd, SendReturnsAtOnceOnceTheWindowIsGone) {
    auto dlg = std::make_unique<TestDialog>();
    ASSERT_TRUE(dlg->Create());
    plat::WindowHandle handle = dlg->Handle();
    // A sender blocked while the user-interface thread never serves it is
    // released when the window goes.
    std::atomic<bool> returned{false};
    std::atomic<plat::LRESULT> result{-1};
    std::thread worker([&] {
        result = handle.SendMessage(kUserByte, 1, 1);
        returned = true;
    });
    // 30 ms without pumping events: the sender cannot have been served and must still be blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    // Destroying the dialog must release the blocked sender with a result of 0.
    dlg.reset();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    // Later sends and posts return at once.
    const auto start = std::chrono::steady_clock::now();
    std::thread late([&] {
        EXPECT_EQ(handle.SendMessage(kUserByte, 1, 1), 0);
        EXPECT_FALSE(handle.PostMessage(kUserByte, 1, 1));
        EXPECT_FALSE(handle.Call([] {}));
    });
    late.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    QCoreApplication::processEvents();
}

TEST(DialogLayerEnd, DoModalEndsWithEndDialogResultAndEscIsCancel) {
    TestDialog dlg;
    // A zero-delay shot runs inside DoModal's loop and ends it with 5, which DoModal returns after
    // the window is gone.
    QTimer::singleShot(0, [&] { dlg.EndDialog(5); });
    EXPECT_EQ(dlg.DoModal(), 5);
    EXPECT_EQ(dlg.Window(), nullptr);
    QTimer::singleShot(0, [&] {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // Esc goes to the list, not the window, and must still end the dialog with IdCancel.
        QApplication::sendEvent(dlg.Item(kList), &esc);
    });
    EXPECT_EQ(dlg.DoModal(), plat::IdCancel);
}

TEST(DialogLayerEnd, AModalDialogWithoutParentIsOwnedByTheRunningOne) {
    TestDialog main;
    QWidget* ownerOfSecond = reinterpret_cast<QWidget*>(1);
    QTimer::singleShot(0, [&] {
        // Created without a parent while main's modal loop runs, so it must get a parent widget.
        TestDialog second;
        second.Create();
        ownerOfSecond = second.Window()->parentWidget();
        main.EndDialog(3);
    });
    EXPECT_EQ(main.DoModal(), 3);
    EXPECT_NE(ownerOfSecond, nullptr);
    // The first dialog had no window in use to belong to.
    TestDialog alone;
    alone.Create();
    EXPECT_EQ(alone.Window()->parentWidget(), nullptr);
}

TEST(DialogLayerEnd, OwnedMessageBoxesNameTheirOwner) {
    // The recording reporter keeps text, caption and owner of each message box instead of showing
    // one, so the owner can be compared with the dialog.
    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped(reporter);
    TestDialog dlg;
    ASSERT_TRUE(dlg.Create());
    dlg.MessageBox(QStringLiteral("串口没有打开！"), QStringLiteral("提示"));
    const auto calls = reporter.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "串口没有打开！");
    EXPECT_EQ(calls[0].caption, "提示");
    EXPECT_EQ(calls[0].owner, &dlg);
}

} // namespace
