// SPDX-License-Identifier: MIT
// The program's dialog templates (IDD_CADDIS_DIALOG, the main dialog, and
// IDD_UART_ID, the card ID dialog).
#pragma once

#include "platform/DialogTemplate.h"

// The template with this resource ID; an unknown ID is a programming error (aborts).
const plat::DialogTemplate& DialogTemplateById(int id);
