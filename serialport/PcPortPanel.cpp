// SPDX-License-Identifier: MIT
// The PC port panel of the main dialog: the port list, open and close, send,
// and the receive ring drained into the log on kPcDrainTimer.
#include "CaddisDlg.h"
#include "SerialPort.h"
#include "TextConvert.h"
#include "platform/ReceiveLog.h"
#include "platform/SerialPortList.h"
#include "resource.h"

#include <cstring>

namespace {

constexpr unsigned kDrainPeriodMs = 150;
constexpr uint32_t kRingMask = kPcRxRingSize - 1;
static_assert((kPcRxRingSize & kRingMask) == 0, "the ring size must be a power of two");

} // namespace

void SerialPortDeleter::operator()(CSerialPort* port) const {
    delete port;
}

void CCaddisDlg::ConstructPcPanel() {
    m_serialPort.reset(new CSerialPort);
}

void CCaddisDlg::FillPcPortList() {
    ListClear(IDC_PC_PORT);
    // The list is too narrow for device paths: it shows the device's own
    // name, and the full path in the item's tool tip and in the engine's
    // messages.
    for (const auto& entry : plat::ListPorts(plat::DefaultScanRoots())) {
        const int position = ListAdd(IDC_PC_PORT, QString::fromStdString(entry.shortName));
        ListSetData(IDC_PC_PORT, position, static_cast<std::intptr_t>(entry.number));
        ListSetTip(IDC_PC_PORT, position, QString::fromStdString(entry.path));
    }
    ListSelect(IDC_PC_PORT, 0);
}

void CCaddisDlg::OnRefreshPcPorts() {
    FillPcPortList();
}

void CCaddisDlg::OnOpenClosePcPort() {
    CollectSentBytes();
    if (m_serialPort->IsPortOpen()) {
        // The worker closes the port by itself; nothing waits for it here.
        m_serialPort->RequestStop();
        SetItemText(IDC_PC_OPEN, QStringLiteral("打开串口"));
        KillTimer(kPcDrainTimer);
        return;
    }
    // With nothing selected the number names no port, and the open fails
    // with the engine's own box.
    const auto portNumber =
        static_cast<uint32_t>(ListData(IDC_PC_PORT, ListSelection(IDC_PC_PORT)));
    const auto baudRate = static_cast<uint32_t>(ListData(IDC_PC_BAUD, ListSelection(IDC_PC_BAUD)));
    const uint8_t stopBits =
        ListSelection(IDC_PC_STOPBITS) == 1 ? plat::kStopBitsTwo : plat::kStopBitsOne;
    const auto parity = static_cast<uint8_t>(ListSelection(IDC_PC_PARITY));
    if (m_serialPort->OpenPort(Handle(), portNumber, baudRate, parity, stopBits) &&
        m_serialPort->StartWorker()) {
        SetItemText(IDC_PC_OPEN, QStringLiteral("关闭串口"));
        SetTimer(kPcDrainTimer, kDrainPeriodMs);
        m_pcRxWritten = 0;
        m_pcRxRead = 0;
    } else {
        SetItemText(IDC_PC_OPEN, QStringLiteral("打开串口"));
    }
}

void CCaddisDlg::OnPcPortSelChange() {
    if (m_serialPort->IsPortOpen()) {
        OnOpenClosePcPort();
    }
}

plat::LRESULT CCaddisDlg::OnPortByte(plat::WPARAM wParam, plat::LPARAM) {
    // The ring never overwrites an unread byte: when it is full it is drained
    // at once, since at high rates more than 4096 bytes arrive between two
    // ticks of kPcDrainTimer. So a drain never finds more than the ring holds.
    if (m_pcRxWritten - m_pcRxRead >= kPcRxRingSize) {
        DrainPcRing();
    }
    m_pcRxRing[m_pcRxWritten & kRingMask] = static_cast<uint8_t>(wParam & 0xFF);
    ++m_pcRxWritten;
    return 0;
}

plat::LRESULT CCaddisDlg::OnPortLineError(plat::WPARAM, plat::LPARAM) {
    OnOpenClosePcPort();
    return 0;
}

// The sent total counts exactly what the device took: a big send shows its
// progress on every tick of kPcDrainTimer, a send cut short only what went out.
void CCaddisDlg::CollectSentBytes() {
    const uint64_t sent = m_serialPort->TakeBytesWritten();
    if (sent > 0) {
        m_pcTxTotal = AddToTotal(m_pcTxTotal, static_cast<uint32_t>(sent));
        SetItemInt(IDC_PC_TX_TOTAL, m_pcTxTotal);
    }
}

void CCaddisDlg::DrainPcRing() {
    CollectSentBytes();
    const uint32_t n = m_pcRxWritten - m_pcRxRead;
    if (n == 0) {
        return;
    }
    const uint32_t i = m_pcRxRead & kRingMask;
    m_pcRxRead += n;
    if (i + n <= kPcRxRingSize) {
        std::memcpy(m_pcRxLinear.data(), m_pcRxRing.data() + i, n);
    } else {
        const uint32_t first = kPcRxRingSize - i;
        std::memcpy(m_pcRxLinear.data(), m_pcRxRing.data() + i, first);
        std::memcpy(m_pcRxLinear.data() + first, m_pcRxRing.data(), n - first);
    }
    const QString text = m_pcHexDisplay ? BytesToHexText(m_pcRxLinear.data(), static_cast<int>(n))
                                        : AnsiToWide(m_pcRxLinear.data(), static_cast<int>(n));
    if (m_pcRxEdit != nullptr) {
        AppendToLog(*m_pcRxEdit, text, m_pcHexDisplay != 0);
    }
    m_pcRxTotal = AddToTotal(m_pcRxTotal, n);
    SetItemInt(IDC_PC_RX_TOTAL, m_pcRxTotal);
}

void CCaddisDlg::OnSendPcData() {
    const QString text = ItemText(IDC_PC_TX_TEXT);
    if (!m_serialPort->IsPortOpen()) {
        MessageBox(QStringLiteral("串口没有打开！"), kNoticeCaption);
        return;
    }
    if (text.isEmpty()) {
        return;
    }
    const auto bytes = PrepareSendBytes(this, text, IsChecked(IDC_PC_HEX_SEND));
    if (!bytes) {
        return;
    }
    // The engine takes its own copy of every byte and writes them in pieces;
    // the total grows as the device takes them (CollectSentBytes).
    CollectSentBytes();
    if (!m_serialPort->QueueWrite(bytes->data(), static_cast<uint32_t>(bytes->size()))) {
        MessageBox(QStringLiteral("发送失败！"), kNoticeCaption);
    }
}

void CCaddisDlg::OnPcHexSend() {
    const bool toHex = IsChecked(IDC_PC_HEX_SEND);
    const QString text = ItemText(IDC_PC_TX_TEXT);
    if (auto converted = ConvertSendText(this, text, toHex)) {
        SetItemText(IDC_PC_TX_TEXT, *converted);
    }
}

void CCaddisDlg::OnPcHexShow() {
    m_pcHexDisplay = IsChecked(IDC_PC_HEX_SHOW) ? 1 : 0;
}

void CCaddisDlg::OnClearPcData() {
    // What went out before the clear is not counted after it.
    m_serialPort->TakeBytesWritten();
    m_pcRxTotal = 0;
    m_pcTxTotal = 0;
    SetItemInt(IDC_PC_TX_TOTAL, 0);
    SetItemInt(IDC_PC_RX_TOTAL, m_pcRxTotal);
    if (m_pcRxEdit != nullptr) {
        m_pcRxEdit->Clear();
    }
}
