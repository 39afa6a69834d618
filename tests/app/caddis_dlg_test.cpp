// SPDX-License-Identifier: MIT
// The main dialog on real widgets (offscreen): initial state, template
// geometry, message map dispatch, the "Hex发送" conversion and the dialog's end.
#include "CaddisDlg.h"
#include "TextConvert.h"
#include "platform/CodePage.h"
#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"
#include "platform/SendBox.h"
#include "resource.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <vector>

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

// Hex -> text -> hex through the send box is the identity, and a text-mode
// send takes exactly the bytes the box was given. A plain text edit would
// read every line break back as LF (CR LF as a pair) and a no-break space as
// a space.
TEST_F(CaddisDlgTest, SendBoxKeepsEveryByteThroughHexAndText) {
    struct Case {
        const char* name;
        const char* codePage;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"lone CR", "UTF-8", {0x41, 0x0D, 0x42}},
        {"lone LF", "UTF-8", {0x41, 0x0A, 0x42}},
        {"CR LF", "UTF-8", {0x41, 0x0D, 0x0A, 0x42}},
        {"LF CR", "UTF-8", {0x41, 0x0A, 0x0D, 0x42}},
        {"CR CR LF LF", "UTF-8", {0x0D, 0x0D, 0x0A, 0x0A}},
        {"breaks at both ends", "UTF-8", {0x0A, 0x41, 0x0D}},
        {"tab", "UTF-8", {0x41, 0x09, 0x42}},
        {"no-break space", "UTF-8", {0xC2, 0xA0}},
        {"U+2028", "UTF-8", {0x41, 0xE2, 0x80, 0xA8, 0x42}},
        {"U+2029", "UTF-8", {0x41, 0xE2, 0x80, 0xA9, 0x42}},
        {"U+FDD0", "UTF-8", {0xEF, 0xB7, 0x90}},
        {"three-byte character", "UTF-8", {0xE4, 0xB8, 0xAD, 0x0A}},
        {"double-byte character", "CP936", {0xD6, 0xD0, 0x0D, 0xCE, 0xC4}},
        {"two lone LFs in CP936", "CP936", {0x41, 0x0A, 0x0A, 0x42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(plat::SetAnsiCodePage(c.codePage));
        m_reporter.Clear();
        const QString hex = BytesToHexText(c.bytes.data(), static_cast<int>(c.bytes.size()));
        m_dlg.SetChecked(IDC_CARD_HEX_SEND, true);
        m_dlg.SetItemText(IDC_CARD_TX_TEXT, hex);
        Click(IDC_CARD_HEX_SEND);
        const QString text = m_dlg.ItemText(IDC_CARD_TX_TEXT);
        EXPECT_EQ(text, AnsiToWide(c.bytes.data(), static_cast<int>(c.bytes.size())));
        const auto sent = PrepareSendBytes(&m_dlg, text, false);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->ToVector(), c.bytes);
        Click(IDC_CARD_HEX_SEND);
        EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT), hex);
        EXPECT_TRUE(m_reporter.Calls().empty());
    }
    // A zero byte still ends the text.
    ASSERT_TRUE(plat::SetAnsiCodePage("UTF-8"));
    m_dlg.SetChecked(IDC_CARD_HEX_SEND, true);
    m_dlg.SetItemText(IDC_CARD_TX_TEXT, QStringLiteral("41 00 42 "));
    Click(IDC_CARD_HEX_SEND);
    EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT), QStringLiteral("A"));
    Click(IDC_CARD_HEX_SEND);
    EXPECT_EQ(m_dlg.ItemText(IDC_CARD_TX_TEXT), QStringLiteral("41 "));
}

// A long box goes through both forms byte for byte: every byte value, all
// line breaks, lines far longer than the box, and the caret left at the end.
TEST_F(CaddisDlgTest, HexSendOnALongBoxKeepsEveryByte) {
    ASSERT_TRUE(plat::SetAnsiCodePage("ISO-8859-1")); // every byte is a character
    std::vector<std::uint8_t> bytes;
    for (int i = 0; bytes.size() < 300'000; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(1 + i % 255)); // no zero: it ends the text
        if (i % 20'000 == 0) {
            bytes.insert(bytes.end(), {0x0D, 0x0A, 0x0A, 0x0D});
        }
    }
    const QString text = AnsiToWide(bytes.data(), static_cast<int>(bytes.size()));
    m_dlg.SetChecked(IDC_PC_HEX_SEND, false);
    m_dlg.SetItemText(IDC_PC_TX_TEXT, text);
    Click(IDC_PC_HEX_SEND);
    const QString hex = m_dlg.ItemText(IDC_PC_TX_TEXT);
    EXPECT_EQ(hex, BytesToHexText(bytes.data(), static_cast<int>(bytes.size())));

    // Keys at the seam between two pieces of the long line act on the
    // characters either side, as anywhere else in the line.
    auto* edit = qobject_cast<QPlainTextEdit*>(m_dlg.Item(IDC_PC_TX_TEXT));
    ASSERT_NE(edit, nullptr);
    ASSERT_GT(edit->document()->blockCount(), 2);
    const int seam = edit->document()->findBlockByNumber(1).position(); // caret after the seam
    const auto seamLength = static_cast<qsizetype>(seam - 1);           // characters before it
    struct KeyCase {
        const char* name;
        int caret;
        Qt::Key key;
        QString typed;
        QString expected;
    };
    const KeyCase keys[] = {
        {"Backspace after the seam",
         seam,
         Qt::Key_Backspace,
         {},
         QString(hex).remove(seamLength - 1, 1)},
        {"Delete before the seam",
         seam - 1,
         Qt::Key_Delete,
         {},
         QString(hex).remove(seamLength, 1)},
        {"Right over the seam", seam - 1, Qt::Key_Right, QStringLiteral("x"),
         QString(hex).insert(seamLength + 1, QLatin1Char('x'))},
        {"Left over the seam", seam, Qt::Key_Left, QStringLiteral("x"),
         QString(hex).insert(seamLength - 1, QLatin1Char('x'))},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.name);
        m_dlg.SetItemText(IDC_PC_TX_TEXT, hex);
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(k.caret);
        edit->setTextCursor(cursor);
        QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
        QApplication::sendEvent(edit, &press);
        if (!k.typed.isEmpty()) {
            QKeyEvent type(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, k.typed);
            QApplication::sendEvent(edit, &type);
        }
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), k.expected);
    }
    m_dlg.SetItemText(IDC_PC_TX_TEXT, hex);

    Click(IDC_PC_HEX_SEND);
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), text);
    const auto sent = PrepareSendBytes(&m_dlg, m_dlg.ItemText(IDC_PC_TX_TEXT), false);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->ToVector(), bytes);
    EXPECT_EQ(edit->textCursor().position(), edit->document()->characterCount() - 1);
    EXPECT_TRUE(m_reporter.Calls().empty());
}

// The operator's own edits keep the breaks that are there: Enter types
// CR LF (Shift+Enter too), a paste keeps its breaks, and joining two lines
// removes only the break between them.
TEST_F(CaddisDlgTest, SendBoxEditsKeepTheirBreaks) {
    QWidget* box = m_dlg.Item(IDC_PC_TX_TEXT);
    auto* edit = qobject_cast<QPlainTextEdit*>(box);
    ASSERT_NE(edit, nullptr);
    auto key = [box](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, modifiers);
        QApplication::sendEvent(box, &press);
    };
    auto caretTo = [edit](int position) {
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(position);
        edit->setTextCursor(cursor);
    };

    m_dlg.SetItemText(IDC_PC_TX_TEXT, QStringLiteral("a\nb\rc"));
    caretTo(3); // after "b", inside the paragraph opened by a lone LF
    key(Qt::Key_Return);
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QStringLiteral("a\nb\r\n\rc"));
    key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QStringLiteral("a\nb\r\n\r\n\rc"));
    key(Qt::Key_Backspace);
    key(Qt::Key_Backspace);
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QStringLiteral("a\nb\rc"));
    caretTo(2); // start of "b": joins it to "a"
    key(Qt::Key_Backspace);
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QStringLiteral("ab\rc"));

    // Copy and paste go through the clipboard with the exact text.
    m_dlg.SetItemText(IDC_PC_TX_TEXT, QString::fromUtf16(u"x\u00A0\ny\u2028"));
    edit->selectAll();
    edit->copy();
    caretTo(1);
    edit->paste();
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT),
              QString::fromUtf16(u"xx\u00A0\ny\u2028\u00A0\ny\u2028"));
    edit->undo();
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QString::fromUtf16(u"x\u00A0\ny\u2028"));

    // A selection that runs to the start of the next line holds the break
    // (a whole line selected with Shift+Down), whichever it is.
    m_dlg.SetItemText(IDC_PC_TX_TEXT, QStringLiteral("ab\r\ncd\nef"));
    for (const auto& [from, to, copied] :
         {std::tuple{0, 3, QStringLiteral("ab\r\n")}, std::tuple{3, 6, QStringLiteral("cd\n")},
          std::tuple{2, 3, QStringLiteral("\r\n")},
          std::tuple{1, 7, QStringLiteral("b\r\ncd\ne")}}) {
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
        edit->copy();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), copied) << from << ".." << to;
    }
}

// Undo and redo of a typed line break put the caret back before it and after
// it, also where a long line's pieces join (the caret may sit at the join:
// it is the same place in the text), so what the operator types next lands
// there.
TEST_F(CaddisDlgTest, UndoAndRedoOfABreakLeaveTheCaretWhereItWas) {
    auto* edit = qobject_cast<QPlainTextEdit*>(m_dlg.Item(IDC_PC_TX_TEXT));
    ASSERT_NE(edit, nullptr);
    auto key = [edit](Qt::Key k, const QString& text = QString()) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
        QApplication::sendEvent(edit, &press);
    };
    QString hex;
    for (int i = 0; hex.size() < 10000; ++i)
        hex += QStringLiteral("%1 ").arg(i % 256, 2, 16, QLatin1Char('0'));
    struct Case {
        const char* name;
        QString text;
        int block;    // the caret goes to this block's start...
        int offset;   // ... moved by this many positions
        qsizetype at; // the place in the text, 0 for the block's own start
    };
    const Case cases[] = {
        {"inside a short line", QStringLiteral("abcdef\r\nghi"), 0, 3, 3},
        {"at the start of a long line's second piece", hex, 1, 0, -1},
        {"at the end of a long line's first piece", hex, 1, -1, -1},
    };
    for (const Case& c : cases) {
        m_dlg.SetItemText(IDC_PC_TX_TEXT, c.text);
        ASSERT_GT(edit->document()->blockCount(), c.block) << c.name;
        const int blockStart = edit->document()->findBlockByNumber(c.block).position();
        // In the long line the join reads as nothing: both places are the
        // text's position blockStart - 1.
        const qsizetype at = c.at >= 0 ? c.at : blockStart - 1;
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(blockStart + c.offset);
        edit->setTextCursor(cursor);
        key(Qt::Key_Return);
        const int afterBreak = edit->textCursor().position();
        const QString withBreak = QString(c.text).insert(at, QStringLiteral("\r\n"));
        ASSERT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), withBreak) << c.name;
        edit->undo();
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), c.text) << c.name;
        edit->redo();
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), withBreak) << c.name;
        EXPECT_EQ(edit->textCursor().position(), afterBreak) << c.name;
        key(Qt::Key_X, QStringLiteral("x"));
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT),
                  QString(c.text).insert(at, QStringLiteral("\r\nx")))
            << c.name;
        edit->undo();
        edit->undo();
        key(Qt::Key_Y, QStringLiteral("y"));
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QString(c.text).insert(at, u'y')) << c.name;
    }
}

// A big paste or deletion is not kept for undo (the memory of the text goes
// back once it is gone from the box); the text and the caret come through
// unchanged, across lines and the pieces of a long line, and small edits
// stay undoable.
TEST_F(CaddisDlgTest, SendBoxKeepsNoHistoryOfBigEdits) {
    auto* edit = qobject_cast<QPlainTextEdit*>(m_dlg.Item(IDC_PC_TX_TEXT));
    ASSERT_NE(edit, nullptr);
    auto type = [edit](const QString& text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, text);
        QApplication::sendEvent(edit, &press);
    };
    auto caretTo = [edit](int position) {
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(position);
        edit->setTextCursor(cursor);
    };
    QString big;
    for (int i = 0; big.size() < 200'000; ++i) {
        big += QStringLiteral("line %1\r\n").arg(i);
        if (i % 1000 == 0) {
            big += QString(10'000, QLatin1Char(static_cast<char>('a' + i / 1000 % 26))) +
                   QLatin1Char('\n');
        }
    }
    QGuiApplication::clipboard()->setText(big);
    m_dlg.SetItemText(IDC_PC_TX_TEXT, QStringLiteral("<>"));
    caretTo(1);
    edit->paste();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), "<" + big + ">");
    EXPECT_FALSE(edit->document()->isUndoAvailable()) << "the big paste is kept for undo";
    type(QStringLiteral("x"));
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), "<" + big + "x>");
    edit->undo();
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), "<" + big + ">");

    // Deleting up to the middle of a long line's first piece: the line is
    // cut into other pieces when stored anew, the caret stays where the
    // deletion was.
    const qsizetype keepFrom = big.indexOf(QString(10'000, QLatin1Char('f'))) + 2000;
    int middle = -1;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text().startsWith(QStringLiteral("ffff"))) {
            middle = block.position() + 2000;
            break;
        }
    }
    ASSERT_GT(middle, 0);
    caretTo(1);
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(middle, QTextCursor::KeepAnchor);
    edit->setTextCursor(cursor);
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(edit, &del);
    QCoreApplication::processEvents();
    const QString left = "<" + big.mid(keepFrom) + ">";
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), left);
    EXPECT_FALSE(edit->document()->isUndoAvailable()) << "the big deletion is kept for undo";
    type(QStringLiteral("y"));
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), "<y" + big.mid(keepFrom) + ">");
    edit->undo();
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), left);

    // A whole line deleted: the caret stays at the start of the line that
    // follows, where it was, not at the end of the line before.
    m_dlg.SetItemText(IDC_PC_TX_TEXT, "ab\r\n" + QString(70'000, QLatin1Char('q')) + "\r\ncd");
    caretTo(3);
    cursor = edit->textCursor();
    cursor.setPosition(edit->document()->lastBlock().position(), QTextCursor::KeepAnchor);
    edit->setTextCursor(cursor);
    QApplication::sendEvent(edit, &del);
    QCoreApplication::processEvents();
    type(QStringLiteral("y"));
    EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), QStringLiteral("ab\r\nycd"));
    m_dlg.SetItemText(IDC_PC_TX_TEXT, left);

    // Selecting all copies the text (under X11 to the selection, which the
    // program keeps while it owns it): the copy holds the text, not twice it.
    edit->selectAll();
    edit->copy();
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, left);
    EXPECT_LE(copied.capacity(), copied.size() + 64) << "the copy keeps its growth's slack";
    EXPECT_TRUE(m_reporter.Calls().empty());
}

// A big paste does not hold the dialog's thread until it is all in: timers
// (the card's poll) run while it goes in, the box's text holds all of it at
// once (a send meanwhile sends it all), keys meanwhile act as they would
// after the whole paste, and "Hex发送" converts all of it.
TEST_F(CaddisDlgTest, BigPasteGoesInWhileTheDialogRuns) {
    ASSERT_TRUE(plat::SetAnsiCodePage("ISO-8859-1"));
    auto* box = qobject_cast<plat::SendBox*>(m_dlg.Item(IDC_PC_TX_TEXT));
    ASSERT_NE(box, nullptr);
    QPlainTextEdit* edit = box;
    QString big;
    for (int i = 0; big.size() < 1'000'000; ++i) {
        big += QStringLiteral("line %1 of the paste\r\n").arg(i);
        if (i % 5000 == 0) {
            big += QString(20'000, QLatin1Char('z')) + QLatin1Char('\r'); // a long line, lone CR
        }
    }
    const QString whole = "<" + big + ">";
    QGuiApplication::clipboard()->setText(big);
    struct Case {
        const char* name;
        std::function<void()> meanwhile; // done right after the paste starts
        QString expected;
    };
    const Case cases[] = {
        {"nothing", [] {}, whole},
        {"a key typed",
         [edit] {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
             QApplication::sendEvent(edit, &press);
         },
         "<" + big + "x>"},
        {"all selected and deleted",
         [edit] {
             QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
             QApplication::sendEvent(edit, &selectAll);
             QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
             QApplication::sendEvent(edit, &del);
         },
         QString()},
        {"Hex发送 ticked", [this] { Click(IDC_PC_HEX_SEND); },
         BytesToHexText(reinterpret_cast<const std::uint8_t*>(whole.toLatin1().constData()),
                        static_cast<int>(whole.size()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_dlg.SetChecked(IDC_PC_HEX_SEND, false);
        m_dlg.SetItemText(IDC_PC_TX_TEXT, QStringLiteral("<>"));
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(1);
        edit->setTextCursor(cursor);
        edit->paste();
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), whole);
        int ticks = 0;
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start();
        c.meanwhile();
        for (int turn = 0; turn < 100'000 && box->Pasting(); ++turn) {
            QCoreApplication::processEvents();
        }
        EXPECT_FALSE(box->Pasting());
        if (std::string_view(c.name) == "nothing") {
            EXPECT_GT(ticks, 2) << "the paste held the thread until it was all in";
            EXPECT_EQ(edit->textCursor().position(), edit->document()->characterCount() - 2)
                << "the caret is not after the paste";
            EXPECT_FALSE(edit->document()->isUndoAvailable());
        }
        timer.stop();
        QCoreApplication::processEvents();
        EXPECT_EQ(m_dlg.ItemText(IDC_PC_TX_TEXT), c.expected);
    }
    EXPECT_TRUE(m_reporter.Calls().empty());
}

TEST_F(CaddisDlgTest, MessageMapRoutesTimersAndUserMessages) {
    // The timer entry restarts kCardPollTimer at 1 ms, which the platform raises to 10 ms.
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
        // kCardPollTimer running (as after a connect) does not keep the dialog alive.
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
