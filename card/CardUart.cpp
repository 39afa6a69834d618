// SPDX-License-Identifier: MIT
// Card panel, middle block: a UART's baud rate, stop bits and parity, its
// line mode, and the card ID dialog.
#include "CardUart.h"
#include "CaddisDlg.h"
#include "TextConvert.h"
#include "Uart_ID.h"
#include "resource.h"

#include <QString>

namespace {

bool ValidUart(int uart) {
    return uart >= 0 && uart < kQorUartCount;
}

ParamRecord* Block(int uart) {
    return &g_uartSettings[uart * kUartSettingsPerBlock];
}

// Records of a block, in table order.
enum : int { kBaudRecord = 0, kStopBitsRecord = 1, kParityRecord = 2, kDataBitsRecord = 3 };

} // namespace

int ApplyUartSettings(QorHandle handle, int uart, std::uint32_t baudRate, std::uint16_t stopBits,
                      std::uint16_t parity) {
    // The table has six blocks; any other UART number would write past it.
    if (!ValidUart(uart)) {
        return -1;
    }
    ParamRecord* block = Block(uart);
    block[kBaudRecord].data[0] = static_cast<std::uint16_t>(baudRate & 0xFFFFu);
    block[kBaudRecord].data[1] = static_cast<std::uint16_t>(baudRate >> 16);
    block[kStopBitsRecord].data[0] = stopBits;
    block[kParityRecord].data[0] = parity;
    block[kDataBitsRecord].data[0] = 8;

    const int r1 = CallQor(g_QOR_SetMulParam, handle, block, kUartSettingsPerBlock, 0);
    const int r2 = CallQor(g_QOR_SetParam16, handle, QOR_PARAM_APPLY_UART, 1, uart, 0);
    return r1 | r2;
}

int ReadUartSettings(QorHandle handle, int uart, UartSettings* settings) {
    if (!ValidUart(uart)) {
        return -1;
    }
    ParamRecord* block = Block(uart);
    const int r = CallQor(g_QOR_GetMulParam, handle, block, kUartSettingsPerBlock);
    if (r != 0) {
        return r;
    }
    settings->baudRate =
        block[kBaudRecord].data[0] | (static_cast<std::uint32_t>(block[kBaudRecord].data[1]) << 16);
    settings->parity = block[kParityRecord].data[0];
    settings->dataBits = block[kDataBitsRecord].data[0];
    settings->stopBits = block[kStopBitsRecord].data[0];
    return 0;
}

void CCaddisDlg::OnSetUart() {
    const auto stopBits = static_cast<std::uint16_t>(ListSelection(IDC_CARD_STOPBITS) + 1);
    const auto parity = static_cast<std::uint16_t>(ListSelection(IDC_CARD_PARITY));
    const auto baudRate =
        static_cast<std::uint32_t>(ListData(IDC_CARD_BAUD, ListSelection(IDC_CARD_BAUD)));
    const auto uart = static_cast<int>(ListData(IDC_CARD_UART, ListSelection(IDC_CARD_UART)));
    if (m_cardHandle == nullptr) {
        MessageBox(QStringLiteral("串口卡没有连接"), kNoticeCaption);
        return;
    }
    // The result is not shown: the card reports nothing useful beyond it, and
    // a read-back (choosing the UART again) shows what the card took.
    ApplyUartSettings(m_cardHandle, uart, baudRate, stopBits, parity);
}

void CCaddisDlg::OnUartSelChange() {
    const auto uart = static_cast<int>(ListData(IDC_CARD_UART, ListSelection(IDC_CARD_UART)));
    if (m_cardHandle == nullptr) {
        return;
    }
    UartSettings settings;
    if (ReadUartSettings(m_cardHandle, uart, &settings) != 0) {
        return;
    }
    // The list's own search from the second entry on; no match keeps the selection.
    ListSelectPrefix(IDC_CARD_BAUD, 0, QString::number(settings.baudRate));
    ListSelect(IDC_CARD_PARITY, settings.parity < 3 ? settings.parity : 0);
    ListSelect(IDC_CARD_STOPBITS, settings.stopBits == 2 ? 1 : 0);
}

void CCaddisDlg::SetLineMode(int mode) {
    const auto uart = static_cast<int>(ListData(IDC_CARD_UART, ListSelection(IDC_CARD_UART)));
    if (m_cardHandle == nullptr) {
        MessageBox(QStringLiteral("串口卡没有连接"), kNoticeCaption);
        return;
    }
    if (CallQor(g_QOR_SetParam16, m_cardHandle, QOR_PARAM_LINE_MODE, mode, uart, 0) == 0) {
        return;
    }
    MessageBox(QStringLiteral("设置失败"), kNoticeCaption);
}

void CCaddisDlg::OnSetRs232() {
    SetLineMode(0);
}

void CCaddisDlg::OnSetRs485() {
    SetLineMode(1);
}

void CCaddisDlg::OnChangeCardId() {
    if (m_cardHandle == nullptr) {
        MessageBox(QStringLiteral("串口卡没有连接"), kNoticeCaption);
        return;
    }
    CUart_ID dialog;
    dialog.m_pMainDlg = this;
    dialog.DoModal();
}
