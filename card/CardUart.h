// SPDX-License-Identifier: MIT
// Writing and reading back a card UART's settings through the parameter
// table g_uartSettings (block n = UART n's baud rate, stop bits, parity and
// data bits records).
#pragma once

#include "NetLibrary.h"

#include <cstdint>

struct UartSettings {
    std::uint32_t baudRate = 0;
    std::uint16_t parity = 0; // 0 none, 1 odd, 2 even
    std::uint16_t dataBits = 0;
    std::uint16_t stopBits = 0;
};

// Writes baud rate, stop bits, parity and 8 data bits to UART n, then 1 to
// QOR_PARAM_APPLY_UART to apply them (also when the first write failed). Returns the OR of the
// two results, -1 standing for a function that is not available.
int ApplyUartSettings(QorHandle handle, int uart, std::uint32_t baudRate, std::uint16_t stopBits,
                      std::uint16_t parity);
// Reads UART n's settings into its block; 0 and *settings filled on success.
int ReadUartSettings(QorHandle handle, int uart, UartSettings* settings);
