// SPDX-License-Identifier: MIT
// Resource and control IDs of Caddis.
#pragma once

// Templates and the icon.
inline constexpr int IDD_CADDIS_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128; // program icon
inline constexpr int IDD_UART_ID = 132;

// Main dialog: drop-down lists and check boxes.
inline constexpr int IDC_CARD_UART = 1000;
inline constexpr int IDC_CARD_BAUD = 1001;
inline constexpr int IDC_CARD_STOPBITS = 1002;
inline constexpr int IDC_CARD_PARITY = 1003;
inline constexpr int IDC_PC_PORT = 1004;
// Each item's data is the port number, its text the device's short name, and its tool tip the full
// path.
inline constexpr int IDC_PC_BAUD = 1005;
// Each item's data is the baud rate passed to the open.
inline constexpr int IDC_PC_STOPBITS = 1006;
// Selection index 1 opens with two stop bits; any other index opens with one.
inline constexpr int IDC_PC_PARITY = 1007;
// The selection index itself is passed to the open as the parity code.
inline constexpr int IDC_ADAPTER = 1008;
inline constexpr int IDC_CARD_ID = 1009;
inline constexpr int IDC_CARD_HEX_SEND = 1010;
inline constexpr int IDC_CARD_HEX_SHOW = 1011;
inline constexpr int IDC_PC_HEX_SEND = 1012;
// Only sets the flag that the next drain of the receive ring reads.
inline constexpr int IDC_PC_HEX_SHOW = 1013;

// Edits.
inline constexpr int IDC_CARD_RX_LOG = 1021;
inline constexpr int IDC_CARD_TX_TEXT = 1022;
inline constexpr int IDC_PC_RX_LOG = 1023;
inline constexpr int IDC_PC_TX_TEXT = 1024;

// Buttons.
inline constexpr int IDC_SET_UART = 1050;
inline constexpr int IDC_CARD_SEND = 1051;
inline constexpr int IDC_CONNECT = 1052;
inline constexpr int IDC_PC_REFRESH = 1053;
// The caption switches between "打开串口" and "关闭串口" as the port opens and closes.
inline constexpr int IDC_PC_OPEN = 1054;
inline constexpr int IDC_PC_SEND = 1055;
inline constexpr int IDC_SET_RS232 = 1056;
inline constexpr int IDC_SET_RS485 = 1057;
inline constexpr int IDC_CARD_CLEAR = 1058;
// Also drops the bytes sent before the clear, so they are not counted afterwards.
inline constexpr int IDC_PC_CLEAR = 1059;
inline constexpr int IDC_CHANGE_CARD_ID = 1060;

// Labels.
inline constexpr int IDC_CARD_TYPE = 1101;
inline constexpr int IDC_CARD_VERSION = 1102;
inline constexpr int IDC_CARD_DATE = 1103;
inline constexpr int IDC_CARD_SERIAL = 1104;
inline constexpr int IDC_CARD_TX_TOTAL = 1105;
inline constexpr int IDC_CARD_RX_TOTAL = 1106;
// Grows as the device takes bytes, so a large send shows its progress on each drain tick.
inline constexpr int IDC_PC_TX_TOTAL = 1107;
inline constexpr int IDC_PC_RX_TOTAL = 1108;

// Card ID dialog (IDD_UART_ID).
inline constexpr int IDC_NEW_CARD_ID = 1000; // list of IDs 0..QOR_MAX_CARD_ID
inline constexpr int IDC_MODIFY = 1050;      // "修改"
