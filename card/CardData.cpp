// SPDX-License-Identifier: MIT
// Card panel, data block: sending the send box out of a card UART, polling
// the six UARTs into the receive log, the two byte totals.
#include "CaddisDlg.h"
#include "TextConvert.h"
#include "resource.h"

#include "platform/ReceiveLog.h"

#include <QString>

#include <algorithm>

void CCaddisDlg::OnSendCardData() {
    const QString text = ItemText(IDC_CARD_TX_TEXT);
    const auto uart = static_cast<int>(ListData(IDC_CARD_UART, ListSelection(IDC_CARD_UART)));
    if (m_cardHandle == nullptr) {
        MessageBox(QStringLiteral("串口卡没有连接"), kNoticeCaption);
        return;
    }
    if (text.isEmpty()) {
        return;
    }
    const bool hexMode = IsChecked(IDC_CARD_HEX_SEND);
    const auto bytes = PrepareSendBytes(this, text, hexMode);
    if (!bytes) {
        return; // a bad hexadecimal character, already reported
    }
    const int r = CallQor(g_QOR_SendUartData, m_cardHandle, uart, bytes->data(), bytes->size());
    if (r == 0) {
        m_cardTxTotal = AddToTotal(m_cardTxTotal, static_cast<std::uint32_t>(bytes->size()));
        SetItemInt(IDC_CARD_TX_TOTAL, m_cardTxTotal);
    } else {
        MessageBox(QStringLiteral("发送失败！"), kNoticeCaption);
    }
}

void CCaddisDlg::PollCardReceive() {
    const int r = CallQor(g_QOR_GetMulParam, m_cardHandle, g_uartRxCount, kQorUartCount);
    for (int i = 0; i < kQorUartCount; ++i) {
        m_uartRxPending[i] = static_cast<std::int16_t>(g_uartRxCount[i].data[0]);
    }
    if (r != 0) {
        return;
    }
    for (int i = 0; i < kQorUartCount; ++i) {
        if (m_uartRxPending[i] <= 0) {
            continue;
        }
        // Never ask for more than the buffer holds; what stays waiting is
        // reported again by the next tick's count and fetched then, in order.
        const int requested = std::min<int>(m_uartRxPending[i], kQorRxBufferSize);
        int delivered = 0;
        if (CallQor(g_QOR_GetUartData, m_cardHandle, i, m_cardRxBuffer.data(), requested,
                    &delivered) != 0 ||
            delivered <= 0) {
            continue;
        }
        // Only what was asked for lies in the buffer, whatever the library claims.
        delivered = std::min(delivered, requested);

        QString block;
        if (m_cardHexDisplay != 0) {
            block = QStringLiteral("\r\nUart[%1]: ").arg(i) +
                    BytesToHexText(m_cardRxBuffer.data(), delivered);
        } else {
            block = QStringLiteral("Uart[%1]: ").arg(i) +
                    AnsiToWide(m_cardRxBuffer.data(), delivered) + QStringLiteral("\r\n");
        }
        if (m_cardRxEdit != nullptr) {
            AppendToLog(*m_cardRxEdit, block, m_cardHexDisplay != 0);
        }
        m_cardRxTotal = AddToTotal(m_cardRxTotal, static_cast<std::uint32_t>(delivered));
        SetItemInt(IDC_CARD_RX_TOTAL, m_cardRxTotal);
    }
}

void CCaddisDlg::OnClearCardData() {
    if (m_cardRxEdit != nullptr) {
        m_cardRxEdit->Clear();
    }
    m_cardRxTotal = 0;
    m_cardTxTotal = 0;
    SetItemInt(IDC_CARD_TX_TOTAL, 0);
    SetItemInt(IDC_CARD_RX_TOTAL, 0);
}

void CCaddisDlg::OnCardHexShow() {
    m_cardHexDisplay = IsChecked(IDC_CARD_HEX_SHOW) ? 1 : 0;
}
