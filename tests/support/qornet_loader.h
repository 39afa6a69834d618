// SPDX-License-Identifier: MIT
// The network library (libQORnet.so or a stand-in) loaded by path with
// dlopen and bound by name, as caddis binds it.
#pragma once

#include "qornet.h"

#include <string>

namespace testsupport {

struct QorNet {
    void* handle = nullptr;
    decltype(&::QOR_FindNetCard) QOR_FindNetCard = nullptr;
    decltype(&::QOR_Open) QOR_Open = nullptr;
    decltype(&::QOR_Close) QOR_Close = nullptr;
    decltype(&::QOR_SetMulParam) QOR_SetMulParam = nullptr;
    decltype(&::QOR_GetMulParam) QOR_GetMulParam = nullptr;
    decltype(&::QOR_SetParam16) QOR_SetParam16 = nullptr;
    decltype(&::QOR_SetParam32) QOR_SetParam32 = nullptr;
    decltype(&::QOR_SetParamBit) QOR_SetParamBit = nullptr;
    decltype(&::QOR_GetParam16) QOR_GetParam16 = nullptr;
    decltype(&::QOR_GetParam32) QOR_GetParam32 = nullptr;
    decltype(&::QOR_GetParamBit) QOR_GetParamBit = nullptr;
    decltype(&::QOR_SendUartData) QOR_SendUartData = nullptr;
    decltype(&::QOR_GetUartData) QOR_GetUartData = nullptr;

    QorNet() = default;
    QorNet(const QorNet&) = delete;
    QorNet& operator=(const QorNet&) = delete;
    ~QorNet() { Unload(); }
    // False with *why when the file does not load or an export is missing.
    bool Load(const char* path, std::string* why);
    void Unload();
};

} // namespace testsupport
