// SPDX-License-Identifier: MIT
// The program's dialog templates (102 main dialog, 132 card ID dialog).
#pragma once

#include "platform/DialogTemplate.h"

// The template with this resource ID; an unknown ID is a programming error (aborts).
const plat::DialogTemplate& DialogTemplateById(int id);
