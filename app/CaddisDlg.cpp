// SPDX-License-Identifier: MIT
#include "CaddisDlg.h"

#include "Templates.h"
#include "TextConvert.h"
#include "resource.h"

#include <iterator>

namespace {

// The choices in both baud-rate lists, in list order. OnInitDialog selects the last entry, 115200.
constexpr int kBaudRates[] = {9600, 19200, 38400, 57600, 115200};

} // namespace

CCaddisDlg::CCaddisDlg()
    : plat::Dialog(DialogTemplateById(IDD_CADDIS_DIALOG)),
      m_hIcon(QStringLiteral(":/caddis/caddis.png")) {
    // This runs after the base and the icon are built, so m_serialPort and the rest of the PC
    // panel exist by the time the dialog is shown.
    ConstructPcPanel();
}

CCaddisDlg::~CCaddisDlg() {
    // The window goes first so that a worker still sending to it returns at
    // once while the members (the serial port engine) shut down.
    Destroy();
    // The logs belong to the window that Destroy has just taken down, so these pointers would
    // otherwise point at freed controls.
    m_cardRxEdit = nullptr;
    m_pcRxEdit = nullptr;
}

std::span<const plat::MessageMapEntry> CCaddisDlg::MessageMap() const {
    using namespace plat;
    // Each entry routes a message, button click, selection change or timer tick to one handler.
    // The two WM_PORT_ messages reach their handlers with their WPARAM and LPARAM. The table is
    // static constexpr, so the returned span outlives the call.
    static constexpr MessageMapEntry kMap[] = {
        OnPlainMessage<&CCaddisDlg::OnPaint>(msg::Paint),
        OnPlainMessage<&CCaddisDlg::OnQueryDragIcon>(msg::QueryDragIcon),
        OnClicked<&CCaddisDlg::OnSetUart>(IDC_SET_UART),
        OnClicked<&CCaddisDlg::OnConnect>(IDC_CONNECT),
        OnClicked<&CCaddisDlg::OnSendCardData>(IDC_CARD_SEND),
        OnMessage<&CCaddisDlg::OnPortByte>(WM_PORT_BYTE),
        OnMessage<&CCaddisDlg::OnPortLineError>(WM_PORT_LINE_ERROR),
        OnClicked<&CCaddisDlg::OnRefreshPcPorts>(IDC_PC_REFRESH),
        OnClicked<&CCaddisDlg::OnOpenClosePcPort>(IDC_PC_OPEN),
        OnClicked<&CCaddisDlg::OnSendPcData>(IDC_PC_SEND),
        OnClicked<&CCaddisDlg::OnSetRs232>(IDC_SET_RS232),
        OnClicked<&CCaddisDlg::OnSetRs485>(IDC_SET_RS485),
        OnTimerMessage<&CCaddisDlg::OnTimer>(),
        OnSelChange<&CCaddisDlg::OnPcPortSelChange>(IDC_PC_PORT),
        OnClicked<&CCaddisDlg::OnClearCardData>(IDC_CARD_CLEAR),
        OnClicked<&CCaddisDlg::OnClearPcData>(IDC_PC_CLEAR),
        OnSelChange<&CCaddisDlg::OnUartSelChange>(IDC_CARD_UART),
        OnClicked<&CCaddisDlg::OnCardHexSend>(IDC_CARD_HEX_SEND),
        OnClicked<&CCaddisDlg::OnPcHexSend>(IDC_PC_HEX_SEND),
        OnClicked<&CCaddisDlg::OnCardHexShow>(IDC_CARD_HEX_SHOW),
        OnClicked<&CCaddisDlg::OnPcHexShow>(IDC_PC_HEX_SHOW),
        OnClicked<&CCaddisDlg::OnChangeCardId>(IDC_CHANGE_CARD_ID),
    };
    return kMap;
}

void CCaddisDlg::DoDataExchange() {
    // Both log pointers stay null until this binds them to their controls.
    m_cardRxEdit = Log(IDC_CARD_RX_LOG);
    m_pcRxEdit = Log(IDC_PC_RX_LOG);
}

bool CCaddisDlg::OnInitDialog() {
    plat::Dialog::OnInitDialog();
    SetIcon(m_hIcon);

    FillAdapterList();

    // The card-id list holds 0 through QOR_MAX_CARD_ID inclusive. Each entry's data equals its
    // text, so the selected entry's data is the id itself.
    for (int id = 0; id <= QOR_MAX_CARD_ID; ++id) {
        const int position = ListAdd(IDC_CARD_ID, QString::number(id));
        ListSetData(IDC_CARD_ID, position, id);
    }
    ListSelect(IDC_CARD_ID, 0);

    FillPcPortList();

    // One entry per UART, 0 to 5 with kQorUartCount at 6, again with data equal to the number.
    for (int uart = 0; uart < kQorUartCount; ++uart) {
        const int position = ListAdd(IDC_CARD_UART, QString::number(uart));
        ListSetData(IDC_CARD_UART, position, uart);
    }
    ListSelect(IDC_CARD_UART, 0);

    // Each rate goes into both lists in turn, so both lists hold the same five rates in the same
    // order. Position std::size - 1 = 4 then selects 115200 in each.
    for (int rate : kBaudRates) {
        for (int list : {IDC_CARD_BAUD, IDC_PC_BAUD}) {
            const int position = ListAdd(list, QString::number(rate));
            ListSetData(list, position, rate);
        }
    }
    ListSelect(IDC_CARD_BAUD, static_cast<int>(std::size(kBaudRates)) - 1);
    ListSelect(IDC_PC_BAUD, static_cast<int>(std::size(kBaudRates)) - 1);

    for (int list : {IDC_CARD_STOPBITS, IDC_CARD_PARITY, IDC_PC_STOPBITS, IDC_PC_PARITY}) {
        ListSelect(list, 0);
    }

    SetItemText(IDC_CARD_TX_TEXT, QStringLiteral("UART Send Data Test.\r\n"));
    SetItemText(IDC_PC_TX_TEXT, QStringLiteral("PC Send Data Test.\r\n"));
    return true;
}

// kPcDrainTimer empties the PC receive ring. kCardPollTimer is killed for the duration of a poll
// and set again afterwards, so its next tick is timed from the end of this poll.
void CCaddisDlg::OnTimer(std::uintptr_t timerId) {
    if (timerId == kPcDrainTimer) {
        DrainPcRing();
    } else if (timerId == kCardPollTimer) {
        KillTimer(kCardPollTimer);
        PollCardReceive();
        SetTimer(kCardPollTimer, 1);
    }
    // Every tick, handled here or not, also goes on to default handling.
    DefaultHandling(plat::msg::Timer, timerId, 0);
}

void CCaddisDlg::OnPaint() {
    // While minimised the dialog draws its icon centred itself. Otherwise painting is left to
    // default handling.
    if (IsMinimized()) {
        PaintIconCentered(m_hIcon);
    } else {
        DefaultHandling(plat::msg::Paint, 0, 0);
    }
}

QIcon CCaddisDlg::OnQueryDragIcon() const {
    return m_hIcon;
}

// When the box is checked, the send text is rewritten in "%02X " form, so "AB" becomes "41 42 ".
// When unchecked, the text is parsed back to characters. If ConvertSendText returns nothing (empty
// text, a bad character, or nothing parsed), the box keeps its text.
void CCaddisDlg::OnCardHexSend() {
    const bool toHex = IsChecked(IDC_CARD_HEX_SEND);
    const QString text = ItemText(IDC_CARD_TX_TEXT);
    if (auto converted = ConvertSendText(this, text, toHex)) {
        SetItemText(IDC_CARD_TX_TEXT, *converted);
    }
}
