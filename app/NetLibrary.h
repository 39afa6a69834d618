// SPDX-License-Identifier: MIT
// The contract of the card maker's network library QORnet: the parameter
// record, the 13 function types, and the process-wide binding filled at
// start-up. A pointer that was not resolved is null; callers treat a call
// through it as failed with -1.
#pragma once

#include "platform/DynamicLibrary.h"
#include "qornet.h"

#include <bit>
#include <cstdint>
#include <utility>

static_assert(std::endian::native == std::endian::little,
              "ParamRecord words travel in the host's order, which must be little-endian");

// Seven 16-bit words, 14 bytes, records of one call back to back.
using ParamRecord = QOR_ParamRecord;
static_assert(sizeof(ParamRecord) == 14);

// Opaque connection handle; null = not connected.
using QorHandle = QOR_HANDLE;

inline constexpr int kQorUartCount = 6;
inline constexpr int kQorRxBufferSize = 4096;

// The types of the 13 exports, from the library's own declarations, so that a
// binding that disagrees with the library does not compile.
using QOR_FindNetCard_t = decltype(&QOR_FindNetCard);
using QOR_Open_t = decltype(&QOR_Open);
using QOR_Close_t = decltype(&QOR_Close);
using QOR_SetMulParam_t = decltype(&QOR_SetMulParam);
using QOR_SetParam16_t = decltype(&QOR_SetParam16);
using QOR_SetParam32_t = decltype(&QOR_SetParam32);
using QOR_SetParamBit_t = decltype(&QOR_SetParamBit);
using QOR_GetMulParam_t = decltype(&QOR_GetMulParam);
using QOR_GetParam16_t = decltype(&QOR_GetParam16);
using QOR_GetParam32_t = decltype(&QOR_GetParam32);
using QOR_GetParamBit_t = decltype(&QOR_GetParamBit);
using QOR_SendUartData_t = decltype(&QOR_SendUartData);
using QOR_GetUartData_t = decltype(&QOR_GetUartData);

// The loaded library; null while none is loaded.
extern plat::ModuleHandle g_netLibrary;

extern QOR_FindNetCard_t g_QOR_FindNetCard;
extern QOR_Open_t g_QOR_Open;
extern QOR_Close_t g_QOR_Close;
extern QOR_SetMulParam_t g_QOR_SetMulParam;
extern QOR_SetParam16_t g_QOR_SetParam16;
extern QOR_SetParam32_t g_QOR_SetParam32;
extern QOR_SetParamBit_t g_QOR_SetParamBit;
extern QOR_GetMulParam_t g_QOR_GetMulParam;
extern QOR_GetParam16_t g_QOR_GetParam16;
extern QOR_GetParam32_t g_QOR_GetParam32;
extern QOR_GetParamBit_t g_QOR_GetParamBit;
extern QOR_SendUartData_t g_QOR_SendUartData;
extern QOR_GetUartData_t g_QOR_GetUartData;

// Parameter tables, process-wide, all words 0 until InitParamTables.
// g_uartSettings: block n (records 4n..4n+3) = UART n's baud rate, stop bits, parity
// and data bits (QOR_PARAM_BAUD_RATE, _STOP_BITS, _PARITY, _DATA_BITS).
inline constexpr int kUartSettingsPerBlock = 4;
extern ParamRecord g_uartSettings[kQorUartCount * kUartSettingsPerBlock];
// g_uartRxCount: record n = {QOR_PARAM_RX_WAITING, n, 1 word}.
extern ParamRecord g_uartRxCount[kQorUartCount];

// Calls a bound export; one that is not bound fails with -1.
template <class Function, class... Args> int CallQor(Function* function, Args&&... args) {
    return function != nullptr ? function(std::forward<Args>(args)...) : -1;
}

void InitParamTables();
// 1 when all 13 exports were found in g_netLibrary, else 0 after one message.
int ImportNetFunctions();
// Sets every pointer back to null (tests; the program binds once).
void ResetNetFunctions();
