// SPDX-License-Identifier: MIT
// The dialog templates IDD_CADDIS_DIALOG (main dialog) and IDD_UART_ID (card
// ID dialog) as data.
// Positions and sizes are dialog units; control order is the tab order.
#include "Templates.h"
#include "platform/Messages.h"
#include "resource.h"

#include <cstdio>
#include <cstdlib>

namespace {

using plat::ControlKind;
using plat::ControlTemplate;
using plat::DialogTemplate;
using plat::ListInitData;
namespace style = plat::style;

// Face name passed to both dialog templates below.
constexpr std::string_view kSongFace = "宋体";

// Each entry gives id, kind, text, x, y, width, height and an optional style. Entries with id -1
// are labels and frames that no code addresses by id.
constexpr ControlTemplate kMainControls[] = {
    {IDC_CARD_UART, ControlKind::DropDownList, "", 54, 77, 48, 119},
    {-1, ControlKind::LabelRight, "Uart:", 22, 79, 26, 8},
    {IDC_CARD_BAUD, ControlKind::DropDownList, "", 54, 93, 48, 119},
    {-1, ControlKind::LabelRight, "Baud:", 22, 96, 26, 8},
    {IDC_CARD_STOPBITS, ControlKind::DropDownList, "", 175, 77, 48, 119},
    {-1, ControlKind::LabelRight, "StopBit:", 135, 81, 34, 8},
    {IDC_CARD_PARITY, ControlKind::DropDownList, "", 175, 93, 48, 119},
    {-1, ControlKind::LabelRight, "Parity:", 134, 97, 35, 8},
    {IDC_SET_UART, ControlKind::PushButton, "设置串口", 53, 110, 50, 14},
    {IDC_CARD_RX_LOG, ControlKind::MultiLineEdit, "", 14, 211, 250, 127, style::ReceiveLog},
    {IDC_CARD_TX_TEXT, ControlKind::MultiLineEdit, "", 14, 143, 250, 50},
    {IDC_CARD_SEND, ControlKind::PushButton, "发送数据", 145, 128, 50, 14},
    {-1, ControlKind::Label, "接收数据：", 14, 200, 43, 8},
    {IDC_CONNECT, ControlKind::PushButton, "连接", 117, 33, 50, 14},
    {IDC_PC_PORT, ControlKind::DropDownList, "", 337, 16, 48, 119},
    {-1, ControlKind::LabelRight, "PC COM:", 295, 18, 36, 8},
    {IDC_PC_BAUD, ControlKind::DropDownList, "", 337, 33, 48, 119},
    {-1, ControlKind::LabelRight, "Baud:", 299, 35, 32, 8},
    {IDC_PC_STOPBITS, ControlKind::DropDownList, "", 337, 50, 48, 119},
    {-1, ControlKind::LabelRight, "StopBit:", 291, 52, 40, 8},
    {IDC_PC_PARITY, ControlKind::DropDownList, "", 337, 68, 48, 119},
    {-1, ControlKind::LabelRight, "Parity:", 289, 70, 42, 8},
    {IDC_PC_REFRESH, ControlKind::PushButton, "刷新串口", 407, 16, 50, 14},
    {IDC_PC_OPEN, ControlKind::PushButton, "打开串口", 407, 35, 50, 14},
    {IDC_PC_SEND, ControlKind::PushButton, "发送数据", 419, 82, 50, 14},
    {IDC_PC_RX_LOG, ControlKind::MultiLineEdit, "", 290, 166, 233, 171, style::ReceiveLog},
    {IDC_PC_TX_TEXT, ControlKind::MultiLineEdit, "", 290, 98, 233, 50},
    {-1, ControlKind::Label, "接收数据：", 290, 155, 43, 8},
    {IDC_SET_RS232, ControlKind::PushButton, "设置为R232", 113, 110, 50, 14},
    {IDC_SET_RS485, ControlKind::PushButton, "设置为R485", 174, 110, 50, 14},
    {-1, ControlKind::Label, "发送数据：", 14, 132, 43, 8},
    {-1, ControlKind::Label, "发送数据：", 291, 87, 43, 8},
    {-1, ControlKind::GroupBox, "串口卡端（使用网线连接串口卡）", 6, 5, 267, 338},
    {-1, ControlKind::GroupBox, "PC上的串口", 281, 5, 250, 338},
    {IDC_ADAPTER, ControlKind::DropDownList, "", 54, 17, 172, 119},
    {-1, ControlKind::LabelRight, "选择网卡:", 9, 19, 39, 8},
    {IDC_CARD_ID, ControlKind::DropDownList, "", 54, 33, 48, 159},
    {-1, ControlKind::LabelRight, "串口卡ID:", 9, 35, 39, 8},
    {-1, ControlKind::LabelRight, "版本：", 109, 51, 32, 8},
    {IDC_CARD_VERSION, ControlKind::Label, "0000", 145, 51, 25, 8},
    {-1, ControlKind::LabelRight, "日期：", 181, 51, 32, 8},
    {IDC_CARD_DATE, ControlKind::Label, "0000.00.00", 215, 51, 48, 8},
    {-1, ControlKind::LabelRight, "序列号：", 15, 63, 36, 8},
    {IDC_CARD_SERIAL, ControlKind::Label, "0000000000000000", 55, 63, 77, 8},
    {-1, ControlKind::LabelRight, "类型：", 15, 51, 36, 8},
    {IDC_CARD_TYPE, ControlKind::Label, "0000", 55, 51, 24, 8},
    {IDC_CARD_CLEAR, ControlKind::PushButton, "清空", 145, 196, 50, 14},
    {IDC_PC_CLEAR, ControlKind::PushButton, "清空", 419, 151, 50, 14},
    {IDC_CARD_TX_TOTAL, ControlKind::Label, "0", 65, 132, 61, 8},
    {IDC_CARD_RX_TOTAL, ControlKind::Label, "0", 65, 200, 61, 8},
    {IDC_PC_TX_TOTAL, ControlKind::Label, "0", 338, 87, 62, 8},
    {IDC_PC_RX_TOTAL, ControlKind::Label, "0", 338, 155, 62, 8},
    {IDC_CARD_HEX_SEND, ControlKind::CheckBox, "Hex发送", 205, 129, 44, 10},
    {IDC_CARD_HEX_SHOW, ControlKind::CheckBox, "Hex显示", 205, 199, 44, 10},
    {IDC_PC_HEX_SEND, ControlKind::CheckBox, "Hex发送", 473, 84, 44, 10},
    {IDC_PC_HEX_SHOW, ControlKind::CheckBox, "Hex显示", 473, 153, 44, 10},
    {IDC_CHANGE_CARD_ID, ControlKind::PushButton, "修改卡ID", 177, 33, 50, 14},
};

// Item order is list order, so index 0 is "1" and "None".
constexpr std::string_view kStopBitItems[] = {"1", "2"};
constexpr std::string_view kParityItems[] = {"None", "ODD", "Even"};

// Card and PC sides share the same item arrays. Only these four lists get fixed items here; the
// other drop-down lists start empty.
constexpr ListInitData kMainListInit[] = {
    {IDC_CARD_STOPBITS, kStopBitItems},
    {IDC_CARD_PARITY, kParityItems},
    {IDC_PC_STOPBITS, kStopBitItems},
    {IDC_PC_PARITY, kParityItems},
};

// 537 by 350 dialog units. The two group boxes, x 6 to 273 and x 281 to 531, fit side by side
// within that width.
constexpr DialogTemplate kMainDialog{IDD_CADDIS_DIALOG, "Caddis",     kSongFace, 9, 537, 350, true,
                                     kMainControls,     kMainListInit};

// The IdOk button is labelled here and is the default button, so Enter triggers it.
constexpr ControlTemplate kCardIdControls[] = {
    {plat::IdOk, ControlKind::DefaultPushButton, "关闭", 103, 65, 50, 14},
    {-1, ControlKind::Label, "串口卡ID：", 41, 29, 41, 8},
    {IDC_NEW_CARD_ID, ControlKind::DropDownList, "", 89, 26, 48, 159},
    {IDC_MODIFY, ControlKind::PushButton, "修改", 147, 26, 50, 14},
};

// 250 by 86 dialog units, with an empty list-init table since its one drop-down list gets no fixed
// items.
constexpr DialogTemplate kCardIdDialog{IDD_UART_ID, "修改串口卡ID", kSongFace,       9, 250,
                                       86,          false,          kCardIdControls, {}};

} // namespace

const plat::DialogTemplate& DialogTemplateById(int id) {
    // Returns a reference to a static template, so it stays valid for the program's life.
    switch (id) {
    case IDD_CADDIS_DIALOG:
        return kMainDialog;
    case IDD_UART_ID:
        return kCardIdDialog;
    default:
        // No fallback template exists, so an unknown id prints the id and aborts.
        std::fprintf(stderr, "no dialog template %d\n", id);
        std::abort();
    }
}
