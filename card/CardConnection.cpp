// SPDX-License-Identifier: MIT
// Card panel, top block: the adapter list, connect / disconnect, and the
// card's identity (type, version, date, serial number).
#include "CaddisDlg.h"
#include "TextConvert.h"
#include "resource.h"

#include "platform/CodePage.h"

#include <QString>

#include <cstring>
#include <string_view>

void CCaddisDlg::FillAdapterList() {
    ListClear(IDC_ADAPTER);
    // One spare zero byte after the slots, so even a name that fills the
    // whole last slot ends inside the buffer.
    char names[QOR_MAX_ADAPTERS * QOR_ADAPTER_NAME_SIZE + 1] = {};
    int count = 0;
    if (CallQor(g_QOR_FindNetCard, names, &count) == 0 && count > 0) {
        // The buffer has QOR_MAX_ADAPTERS slots whatever the library reports.
        const int listed = count < QOR_MAX_ADAPTERS ? count : QOR_MAX_ADAPTERS;
        for (int i = 0; i < listed; ++i) {
            const char* slot = names + i * QOR_ADAPTER_NAME_SIZE;
            const std::string_view name(slot, strnlen(slot, QOR_ADAPTER_NAME_SIZE));
            ListAdd(IDC_ADAPTER, QString::fromStdU16String(plat::AnsiBytesToWide(name)));
        }
    }
    if (ListCount(IDC_ADAPTER) > 0) {
        ListSelect(IDC_ADAPTER, 0);
    }
}

void CCaddisDlg::OnConnect() {
    const int adapter = ListSelection(IDC_ADAPTER);
    const int idPosition = ListSelection(IDC_CARD_ID);
    m_cardId = idPosition < 0 ? -1 : static_cast<std::int32_t>(ListData(IDC_CARD_ID, idPosition));
    if (m_cardId < 0 || m_cardId > QOR_MAX_CARD_ID) {
        MessageBox(QStringLiteral("串口卡ID超出范围"), kNoticeCaption);
        return;
    }

    if (m_cardHandle != nullptr) {
        CallQor(g_QOR_Close, m_cardHandle);
        m_cardHandle = nullptr;
        SetItemText(IDC_CONNECT, QStringLiteral("连接"));
        return;
    }

    // The handle is taken only on success: a library that wrote something
    // before failing must not leave the dialog looking connected.
    QorHandle handle = nullptr;
    if (CallQor(g_QOR_Open, &handle, adapter, m_cardId) == 0) {
        m_cardHandle = handle;
        SetItemText(IDC_CONNECT, QStringLiteral("断开"));
        ReadCardIdentity();
        SetTimer(kCardPollTimer, 5);
    } else {
        MessageBox(QStringLiteral("无法连接串口卡！"), kNoticeCaption);
    }
}

void CCaddisDlg::ReadCardIdentity() {
    // Four independent reads: a failed one keeps its label as it was.
    if (m_cardHandle != nullptr &&
        CallQor(g_QOR_GetParam16, m_cardHandle, QOR_PARAM_CARD_TYPE, &m_cardType, 0) == 0) {
        SetItemText(IDC_CARD_TYPE, QString::asprintf("%04X", unsigned{m_cardType}));
    }
    if (m_cardHandle != nullptr &&
        CallQor(g_QOR_GetParam16, m_cardHandle, QOR_PARAM_VERSION, &m_cardVersion, 0) == 0) {
        SetItemText(IDC_CARD_VERSION, QString::asprintf("%04X", unsigned{m_cardVersion}));
    }
    if (m_cardHandle != nullptr &&
        CallQor(g_QOR_GetParam32, m_cardHandle, QOR_PARAM_DATE, &m_cardDate, 0) == 0) {
        SetItemText(IDC_CARD_DATE, QString::asprintf("%04X.%02X.%02X", unsigned{m_cardDate >> 16},
                                                     unsigned{(m_cardDate >> 8) & 0xFFu},
                                                     unsigned{m_cardDate & 0xFFu}));
    }
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    // Both halves are read even when the first fails.
    const int r0 = CallQor(g_QOR_GetParam32, m_cardHandle, QOR_PARAM_SERIAL_NUMBER, &high, 0);
    const int r1 = CallQor(g_QOR_GetParam32, m_cardHandle, QOR_PARAM_SERIAL_NUMBER, &low, 1);
    if (r0 == 0 && r1 == 0) {
        SetItemText(IDC_CARD_SERIAL, QString::asprintf("%08X%08X", unsigned{high}, unsigned{low}));
    }
}

CCaddisDlg::CardCloser::~CardCloser() {
    if (*handle != nullptr) {
        CallQor(g_QOR_Close, *handle);
    }
    *handle = nullptr;
}
