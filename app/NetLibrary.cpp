// SPDX-License-Identifier: MIT
#include "NetLibrary.h"

#include "platform/MessageReporter.h"

plat::ModuleHandle g_netLibrary = nullptr;

QOR_FindNetCard_t g_QOR_FindNetCard = nullptr;
QOR_Open_t g_QOR_Open = nullptr;
QOR_Close_t g_QOR_Close = nullptr;
QOR_SetMulParam_t g_QOR_SetMulParam = nullptr;
QOR_SetParam16_t g_QOR_SetParam16 = nullptr;
QOR_SetParam32_t g_QOR_SetParam32 = nullptr;
QOR_SetParamBit_t g_QOR_SetParamBit = nullptr;
QOR_GetMulParam_t g_QOR_GetMulParam = nullptr;
QOR_GetParam16_t g_QOR_GetParam16 = nullptr;
QOR_GetParam32_t g_QOR_GetParam32 = nullptr;
QOR_GetParamBit_t g_QOR_GetParamBit = nullptr;
QOR_SendUartData_t g_QOR_SendUartData = nullptr;
QOR_GetUartData_t g_QOR_GetUartData = nullptr;

ParamRecord g_uartSettings[kQorUartCount * kUartSettingsPerBlock] = {};
ParamRecord g_uartRxCount[kQorUartCount] = {};

// Fills every record with its parameter address, the UART number as index and a word count. Baud
// rate takes 2 words and the other settings 1. For example, UART 2's parity is record 2*4+2 = 10,
// holding {QOR_PARAM_PARITY, 2, 1}. InitInstance calls this before binding the library.
void InitParamTables() {
    constexpr std::uint16_t kSettingsAddress[kUartSettingsPerBlock] = {
        QOR_PARAM_BAUD_RATE, QOR_PARAM_STOP_BITS, QOR_PARAM_PARITY, QOR_PARAM_DATA_BITS};
    constexpr std::uint16_t kSettingsWords[kUartSettingsPerBlock] = {2, 1, 1, 1};
    for (int n = 0; n < kQorUartCount; ++n) {
        for (int r = 0; r < kUartSettingsPerBlock; ++r) {
            ParamRecord& record = g_uartSettings[n * kUartSettingsPerBlock + r];
            record.address = kSettingsAddress[r];
            record.index = static_cast<std::uint16_t>(n);
            record.wordCount = kSettingsWords[r];
        }
        // One record per UART asks for a single word of QOR_PARAM_RX_WAITING, indexed by the UART
        // number.
        g_uartRxCount[n].address = QOR_PARAM_RX_WAITING;
        g_uartRxCount[n].index = static_cast<std::uint16_t>(n);
        g_uartRxCount[n].wordCount = 1;
    }
}

namespace {

// One export to bind: its name in the library, the address of the global pointer that receives it,
// and the message shown when it is absent.
struct Import {
    const char* name;
    void** pointer;
    const char* missingMessage;
};

// Views a typed function-pointer global as a void* slot, so one table can fill pointers of all 13
// different types.
template <class T> void** Slot(T& pointer) {
    return reinterpret_cast<void**>(&pointer);
}

// Order and messages are fixed: the first missing export ends the import.
const Import kImports[] = {
    {"QOR_FindNetCard", Slot(g_QOR_FindNetCard), "导入函数错误2！"},
    {"QOR_Open", Slot(g_QOR_Open), "导入函数错误3！"},
    {"QOR_Close", Slot(g_QOR_Close), "导入函数错误4！"},
    {"QOR_SetMulParam", Slot(g_QOR_SetMulParam), "导入函数错误5！"},
    {"QOR_SetParam16", Slot(g_QOR_SetParam16), "导入函数错误5！"},
    {"QOR_SetParam32", Slot(g_QOR_SetParam32), "导入函数错误5！"},
    {"QOR_SetParamBit", Slot(g_QOR_SetParamBit), "导入函数错误！"},
    {"QOR_GetMulParam", Slot(g_QOR_GetMulParam), "导入函数错误！"},
    {"QOR_GetParam16", Slot(g_QOR_GetParam16), "导入函数错误！"},
    {"QOR_GetParam32", Slot(g_QOR_GetParam32), "导入函数错误！"},
    {"QOR_GetParamBit", Slot(g_QOR_GetParamBit), "导入函数错误！"},
    {"QOR_SendUartData", Slot(g_QOR_SendUartData), "导入函数QOR_SendUartData错误！"},
    {"QOR_GetUartData", Slot(g_QOR_GetUartData), "导入函数QOR_GetUartData错误！"},
};

} // namespace

// Walks kImports in order, storing each looked-up address in its pointer, a null one included. It
// stops at the first missing export after showing that entry's message. Earlier pointers stay
// bound and later ones keep their previous values. InitInstance treats only the result 1 as bound.
int ImportNetFunctions() {
    for (const Import& import : kImports) {
        void* address = plat::GetProcAddress(g_netLibrary, import.name);
        *import.pointer = address;
        if (!address) {
            plat::ShowAppMessage(import.missingMessage);
            return 0;
        }
    }
    return 1;
}

// After this, every CallQor through these pointers returns -1 without calling anything.
void ResetNetFunctions() {
    for (const Import& import : kImports) {
        *import.pointer = nullptr;
    }
}
