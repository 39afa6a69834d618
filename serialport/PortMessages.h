// SPDX-License-Identifier: MIT
// Notifications of the serial port engine, numbered from the first user
// message. Free of Qt.
#pragma once

#include "platform/Messages.h"

// One received byte, sent synchronously from the worker.
inline constexpr unsigned WM_PORT_BYTE = plat::msg::User + 7;
// A line error. The engine does not send it; the dialog answers it by
// closing the port, like the open/close button.
inline constexpr unsigned WM_PORT_LINE_ERROR = plat::msg::User + 4;
