// The main dialog on real widgets (offscreen): initial state, template
// geometry, message map dispatch, the "Hex发送" conversion and the dialog's end.
#include "CaddisDlg.h"
#include "TextConvert.h"
#include "platform/CodePage.h"
#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"
#include "resource.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class CaddisDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
        ASSERT_TRUE(m_dlg.Create());
    }
    void TearDown() override { plat::SetAnsiCodePage({}); }

    template <class T> T* Control(int id) {
        auto* widget = qobject_cast<T*>(m_dlg.Item(id));
        EXPECT_NE(widget, nullptr) << id;
        return widget;
    }
    void Click(int id) { Control<QAbstractButton>(id)->click(); }

    plat::RecordingReporter m_reporter;
    plat::ScopedReporter m_scoped{m_reporter};
    CCaddisDlg m_dlg;
};

TEST_F(CaddisDlgTest, InitialState) {
    EXPECT_EQ(m_dlg.Window()->windowTitle(), QStringLiteral("Caddis"));
    struct Expect {
        int id;
        const char* text;
    };
    const Expect lists[] = {
        {IDC_CARD_BAUD, "115200"}, {IDC_PC_BAUD, "115200"},   {IDC_CARD_STOPBITS, "1"},
        {IDC_PC_STOPBITS, "1"},    {IDC_CARD_PARITY, "None"}, {IDC_PC_PARITY, "None"},
        {IDC_CARD_UART, "0"},      {IDC_CARD_ID, "0"},
    };
    for (const Expect& e : lists)
        EXPECT_EQ(m_dlg.ItemText(e.id), QString::fromUtf8(e.text)) << e.id;

    // Item data of the filled lists.
    ASSERT_EQ(m_dlg.ListCount(IDC_CARD_ID), 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(m_dlg.ListData(IDC_CARD_ID, i), i);
    ASSERT_EQ(m_dlg.ListCount(IDC_CARD_UART), 6);
    EXPECT_EQ(m_dlg.ListData(IDC_CARD_UART, 5), 5);
    const int rates[] = {9600, 19200, 38400, 57600, 115200};
    for (int list : {IDC_CARD_BAUD, IDC_PC_BAUD}) {
        ASSERT_EQ(m_dlg.ListCount(list), 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(m_dlg.ListData(list, i), rates[i]);
        EXPECT_EQ(m_dlg.ListSelection(list), 4);
    }
    for (int list : {IDC_CARD_STOPBITS, IDC_PC_STOPBITS}) {
        ASSERT_EQ(m_dlg.ListCount(list), 2);
        EXPECT_EQ(m_dlg.ListText(list, 1), QStringLiteral("2"));
    }
    for (int list : {IDC_CARD_PARITY, IDC_PC_PARITY}) {
        ASSERT_EQ(m_dlg.ListCount(list), 3);
        EXPECT_EQ(m_dlg.ListText(list, 1), QStringLiteral("ODD"));
        EXPECT_EQ(m_dlg.ListText(list, 2), QStringLiteral("Even"));
    }

    const Expect labels[] = {
        {IDC_CARD_TYPE, "0000"},       {IDC_CARD_VERSION, "0000"},
        {IDC_CARD_DATE, "0000.00.00"}, {IDC_CARD_SERIAL, "0000000000000000"},
        {IDC_CARD_TX_TOTAL, "0"},      {IDC_CARD_RX_TOTAL, "0"},
        {IDC_PC_TX_TOTAL, "0"},        {IDC_PC_RX_TOTAL, "0"},
    };
    for (const Expect& e : labels)
        EXPECT_EQ(m_dlg.ItemText(e.id), QString::fromUtf8(e.text)) << e.id;

    EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT), QStringLiteral("UART Send Data Test.\r\n"));
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QStringLiteral("PC Send Data Test.\r\n"));
    EXPECT_EQ(m_dlg.ItemText(IDC_CARD_RX_LOG), QString());
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_RX_LOG), QString());
    for (int box : {IDC_CARD_HEX_SEND, IDC_CARD_HEX_SHOW, IDC_PC_HEX_SEND, IDC_PC_HEX_SHOW})
        EXPECT_FALSE(m_dlg.IsChecked(box));
    EXPECT_EQ(m_dlg.m_cardHexDisplay, 0);
    EXPECT_EQ(m_dlg.m_pcHexDisplay, 0);
    EXPECT_EQ(m_dlg.m_cardHandle, nullptr);
    EXPECT_EQ(m_dlg.m_cardRxEdit, m_dlg.Log(IDC_CARD_RX_LOG));
    EXPECT_EQ(m_dlg.m_pcRxEdit, m_dlg.Log(IDC_PC_RX_LOG));
    EXPECT_FALSE(m_dlg.Window()->windowIcon().isNull());
    EXPECT_TRUE(m_reporter.Calls().empty());
}

TEST_F(CaddisDlgTest, GeometryFollowsDialogUnitsOfTheSongFont) {
    // The dialog font stands in with AR PL UMing, 9 pt at the screen's resolution.
    const QFont font = m_dlg.Window()->font();
    EXPECT_TRUE(QFontInfo(font).family().contains(QStringLiteral("UMing")))
        << QFontInfo(font).family().toStdString();
    const QFontMetrics metrics(font);
    const int baseX = (metrics.horizontalAdvance(
                           QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) +
                       26) /
                      52;
    const int baseY = metrics.height();
    ASSERT_GT(baseX, 0);
    auto px = [](int units, int base, int divisor) {
        return (units * base + divisor / 2) / divisor;
    };

    EXPECT_EQ(m_dlg.Window()->width(), px(537, baseX, 4));
    EXPECT_EQ(m_dlg.Window()->height(), px(350, baseY, 8));

    struct Rect {
        int id, x, y, w, h;
    };
    const Rect rects[] = {
        {IDC_CARD_RX_LOG, 14, 211, 250, 127}, {IDC_PC_TX_TEXT, 290, 98, 233, 50},
        {IDC_CONNECT, 117, 33, 50, 14},       {IDC_CARD_SERIAL, 55, 63, 77, 8},
        {IDC_PC_HEX_SHOW, 473, 153, 44, 10},
    };
    for (const Rect& r : rects) {
        const QRect g = m_dlg.Item(r.id)->geometry();
        EXPECT_EQ(g,
                  QRect(px(r.x, baseX, 4), px(r.y, baseY, 8), px(r.w, baseX, 4), px(r.h, baseY, 8)))
            << r.id;
    }
    // A drop-down list keeps its natural closed height; the rest of the
    // template height becomes visible items.
    auto* adapters = Control<QComboBox>(IDC_ADAPTER);
    EXPECT_EQ(adapters->x(), px(54, baseX, 4));
    EXPECT_EQ(adapters->width(), px(172, baseX, 4));
    EXPECT_EQ(adapters->height(), adapters->sizeHint().height());
    EXPECT_GT(adapters->maxVisibleItems(), 3);
    EXPECT_GT(Control<QComboBox>(IDC_CARD_ID)->maxVisibleItems(), adapters->maxVisibleItems());
}

TEST_F(CaddisDlgTest, ControlKindsAndTabOrder) {
    auto* edit = Control<QPlainTextEdit>(IDC_CARD_TX_TEXT);
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_EQ(edit->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_FALSE(Control<QComboBox>(IDC_PC_PORT)->isEditable());
    EXPECT_EQ(Control<QLabel>(IDC_CARD_TYPE)->focusPolicy(), Qt::NoFocus);
    // Template order is the tab order; labels and group boxes are no tab stops.
    auto nextTabStop = [](QWidget* widget) {
        do
            widget = widget->nextInFocusChain();
        while (!(widget->focusPolicy() & Qt::TabFocus));
        return widget;
    };
    const int order[] = {IDC_CARD_UART, IDC_CARD_BAUD,   IDC_CARD_STOPBITS, IDC_CARD_PARITY,
                         IDC_SET_UART,  IDC_CARD_RX_LOG, IDC_CARD_TX_TEXT,  IDC_CARD_SEND,
                         IDC_CONNECT,   IDC_PC_PORT};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(nextTabStop(m_dlg.Item(order[i])), m_dlg.Item(order[i + 1])) << order[i];
    EXPECT_EQ(nextTabStop(m_dlg.Item(IDC_PC_HEX_SHOW)), m_dlg.Item(IDC_CHANGE_CARD_ID));
}

TEST_F(CaddisDlgTest, HexSendTurnsInitialTextIntoPairsAndBack) {
    Click(IDC_CARD_HEX_SEND);
    EXPECT_TRUE(m_dlg.IsChecked(IDC_CARD_HEX_SEND));
    EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT),
              QStringLiteral("55 41 52 54 20 53 65 6E 64 20 44 61 74 61 20 54 65 73 74 2E 0D "
                             "0A "));
    Click(IDC_CARD_HEX_SEND);
    EXPECT_FALSE(m_dlg.IsChecked(IDC_CARD_HEX_SEND));
    EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT), QStringLiteral("UART Send Data Test.\r\n"));
    EXPECT_TRUE(m_reporter.Calls().empty());
}

TEST_F(CaddisDlgTest, HexSendEdgeCases) {
    struct Case {
        const char* name;
        bool startChecked;
        QString text;
        QString after;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"empty to hex", false, QString(), QString(), {}},
        {"empty to text", true, QString(), QString(), {}},
        {"letter g",
         true,
         QStringLiteral("41 4g"),
         QStringLiteral("41 4g"),
         {"有非十六进制数值的字符出现"}},
        {"an x",
         true,
         QStringLiteral("0x41"),
         QStringLiteral("0x41"),
         {"有非十六进制数值的字符出现"}},
        {"a line break",
         true,
         QStringLiteral("41\r\n42"),
         QStringLiteral("41\r\n42"),
         {"有非十六进制数值的字符出现"}},
        {"spaces only", true, QStringLiteral("   "), QStringLiteral("   "), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_reporter.Clear();
        m_dlg.SetChecked(IDC_CARD_HEX_SEND, c.startChecked);
        m_dlg.SetItemText(IDC_CARD_TX_TEXT, c.text);
        Click(IDC_CARD_HEX_SEND);
        // The box toggles whatever the conversion did.
        EXPECT_EQ(m_dlg.IsChecked(IDC_CARD_HEX_SEND), !c.startChecked);
        EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT), c.after);
        EXPECT_EQ(m_reporter.Texts(), c.messages);
        for (const auto& call : m_reporter.Calls()) {
            EXPECT_EQ(call.caption, "提示");
            EXPECT_EQ(call.owner, &m_dlg);
        }
    }
}

TEST_F(CaddisDlgTest, MessageMapRoutesTimersAndUserMessages) {
    // The timer entry restarts timer 2 at 1 ms, which the platform raises to 10 ms.
    m_dlg.SetTimer(kCardPollTimer, 5);
    EXPECT_EQ(m_dlg.TimerPeriod(kCardPollTimer), 10u);
    m_dlg.Dispatch(plat::msg::Timer, kCardPollTimer, 0);
    EXPECT_TRUE(m_dlg.IsTimerRunning(kCardPollTimer));
    EXPECT_EQ(m_dlg.TimerPeriod(kCardPollTimer), 10u);
    // Unlisted messages get the default handling and leave the dialog open.
    EXPECT_EQ(m_dlg.Dispatch(plat::msg::User + 1, 0, 0), 0);
    EXPECT_TRUE(m_dlg.IsOpen());
    // A click on OK (ID 1) is the default handling: the dialog ends.
    m_dlg.Dispatch(plat::msg::Command, plat::MakeCommandParam(plat::IdOk, plat::notify::Clicked),
                   0);
    EXPECT_FALSE(m_dlg.IsOpen());
}

TEST_F(CaddisDlgTest, MinimisedShowsTheIconRestoredShowsTheControls) {
    QDialog* window = m_dlg.Window();
    window->show();
    window->showMinimized();
    EXPECT_TRUE(m_dlg.IsMinimized());
    // The icon the task bar and the minimised window show is the program's.
    EXPECT_EQ(window->windowIcon().cacheKey(), m_dlg.m_hIcon.cacheKey());
    EXPECT_FALSE(m_dlg.OnQueryDragIcon().isNull());
    window->showNormal();
    EXPECT_FALSE(m_dlg.IsMinimized());
    const QImage shot = window->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The controls paint again: the connect button's area is not plain background.
    const QRect button = m_dlg.Item(IDC_CONNECT)->geometry();
    const QColor background = shot.pixelColor(2, window->height() - 2);
    int differing = 0;
    for (int x = button.left(); x <= button.right(); ++x)
        differing += shot.pixelColor(x, button.center().y()) != background;
    EXPECT_GT(differing, 0);
}

TEST(CaddisDlgModal, EscEndsTheDialog) {
    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped(reporter);
    CCaddisDlg dlg;
    QTimer::singleShot(0, [&dlg] {
        // Timer 2 running (as after a connect) does not keep the dialog alive.
        dlg.SetTimer(kCardPollTimer, 5);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(dlg.Item(IDC_CARD_TX_TEXT), &press);
    });
    EXPECT_EQ(dlg.DoModal(), plat::IdCancel);
    EXPECT_EQ(dlg.Window(), nullptr);
}

TEST(CaddisDlgModal, EnterOutsideEditsAndButtonsIsOk) {
    CCaddisDlg dlg;
    QTimer::singleShot(0, [&dlg] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(dlg.Item(IDC_CARD_BAUD), &press);
    });
    EXPECT_EQ(dlg.DoModal(), plat::IdOk);
}

TEST(CaddisDlgModal, CloseBoxEndsTheDialog) {
    CCaddisDlg dlg;
    QTimer::singleShot(0, [&dlg] { dlg.Window()->close(); });
    EXPECT_EQ(dlg.DoModal(), plat::IdCancel);
}

TEST(CaddisDlgModal, EnterInASendBoxOrReceiveLogIsANewLine) {
    CCaddisDlg dlg;
    bool stillOpen = false;
    QString sendText;
    QString logText;
    QTimer::singleShot(0, [&] {
        for (int id : {IDC_PC_TX_TEXT, IDC_CARD_RX_LOG}) {
            QWidget* edit = dlg.Item(id);
            edit->setFocus();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(edit, &press);
        }
        stillOpen = dlg.IsOpen();
        sendText = dlg.ItemText(IDC_PC_TX_TEXT);
        logText = dlg.ItemText(IDC_CARD_RX_LOG);
        dlg.EndDialog(7);
    });
    EXPECT_EQ(dlg.DoModal(), 7);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(sendText.count(QStringLiteral("\r\n")), 2);
    EXPECT_EQ(logText, QStringLiteral("\r\n"));
}

} // namespace
