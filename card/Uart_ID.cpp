// SPDX-License-Identifier: MIT
// The card ID dialog: writes a new card ID (QOR_PARAM_CARD_ID), which the card
// takes into force at its next power-up.
#include "Uart_ID.h"
#include "CaddisDlg.h"
#include "Templates.h"
#include "TextConvert.h"
#include "resource.h"

#include <QString>

CUart_ID::CUart_ID() : plat::Dialog(DialogTemplateById(IDD_UART_ID)) {}

std::span<const plat::MessageMapEntry> CUart_ID::MessageMap() const {
    static constexpr plat::MessageMapEntry entries[] = {
        plat::OnClicked<&CUart_ID::OnModify>(IDC_MODIFY),
    };
    return entries;
}

bool CUart_ID::OnInitDialog() {
    plat::Dialog::OnInitDialog();
    for (int id = 0; id <= QOR_MAX_CARD_ID; ++id) {
        const int position = ListAdd(IDC_NEW_CARD_ID, QString::number(id));
        ListSetData(IDC_NEW_CARD_ID, position, id);
    }
    // Position 0, not the card's current ID.
    ListSelect(IDC_NEW_CARD_ID, 0);
    return true;
}

void CUart_ID::OnModify() {
    const std::int32_t current = m_pMainDlg->m_cardId;
    const auto chosen =
        static_cast<std::int32_t>(ListData(IDC_NEW_CARD_ID, ListSelection(IDC_NEW_CARD_ID)));
    if (chosen == current) {
        MessageBox(QStringLiteral("选择的ID号是当前串口卡的ID号"), kNoticeCaption);
        return;
    }
    const int r =
        CallQor(g_QOR_SetParam16, m_pMainDlg->m_cardHandle, QOR_PARAM_CARD_ID, chosen, 0, 0);
    if (r == 0) {
        MessageBox(QStringLiteral("设置成功！\r\n\r\n重新上电串口卡以启用新的ID"), kNoticeCaption);
    } else {
        MessageBox(QStringLiteral("设置失败！"), kNoticeCaption);
    }
}
