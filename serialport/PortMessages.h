// SPDX-License-Identifier: MIT
// Notifications of the serial port engine, numbered from the first user
// message. On a tty the engine sends only WM_PORT_BYTE; the others keep their
// numbers (the dialog maps WM_PORT_LINE_ERROR to a close). Free of Qt.
#pragma once

#include "platform/Messages.h"

inline constexpr unsigned WM_PORT_BREAK = plat::msg::User + 1;      // 1025
inline constexpr unsigned WM_PORT_CTS = plat::msg::User + 2;        // 1026
inline constexpr unsigned WM_PORT_LINE_ERROR = plat::msg::User + 4; // 1028
inline constexpr unsigned WM_PORT_RING = plat::msg::User + 5;       // 1029
inline constexpr unsigned WM_PORT_BYTE = plat::msg::User + 7;       // 1031
inline constexpr unsigned WM_PORT_EVENT_CHAR = plat::msg::User + 8; // 1032
