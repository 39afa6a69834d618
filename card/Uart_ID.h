// SPDX-License-Identifier: MIT
// The card ID dialog (IDD_UART_ID): writes a new card ID, which the card
// takes into force at its next power-up.
#pragma once

#include "platform/Dialog.h"

#include <span>

class CCaddisDlg;

class CUart_ID : public plat::Dialog {
public:
    CUart_ID();

    void OnModify(); // IDC_MODIFY "修改"

    // The main dialog whose connection and card ID this dialog uses; set by
    // the creator before the dialog runs.
    CCaddisDlg* m_pMainDlg = nullptr;

protected:
    std::span<const plat::MessageMapEntry> MessageMap() const override;
    bool OnInitDialog() override;
};
