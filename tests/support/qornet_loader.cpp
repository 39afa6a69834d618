// SPDX-License-Identifier: MIT
#include "qornet_loader.h"

#include "export_binding.h"

namespace testsupport {

bool QorNet::Load(const char* path, std::string* why) {
    handle = OpenLibrary(path, why);
    // On a failed open no function pointer is bound; what *why then says is up to OpenLibrary.
    if (handle == nullptr) {
        return false;
    }
    std::string missing;
    // No bind returns early: all 13 run even after one fails, each sharing the one missing string,
    // and AllBound then decides the result and *why from it.
    BindExport(handle, "QOR_FindNetCard", &QOR_FindNetCard, &missing);
    BindExport(handle, "QOR_Open", &QOR_Open, &missing);
    BindExport(handle, "QOR_Close", &QOR_Close, &missing);
    BindExport(handle, "QOR_SetMulParam", &QOR_SetMulParam, &missing);
    BindExport(handle, "QOR_GetMulParam", &QOR_GetMulParam, &missing);
    BindExport(handle, "QOR_SetParam16", &QOR_SetParam16, &missing);
    BindExport(handle, "QOR_SetParam32", &QOR_SetParam32, &missing);
    BindExport(handle, "QOR_SetParamBit", &QOR_SetParamBit, &missing);
    BindExport(handle, "QOR_GetParam16", &QOR_GetParam16, &missing);
    BindExport(handle, "QOR_GetParam32", &QOR_GetParam32, &missing);
    BindExport(handle, "QOR_GetParamBit", &QOR_GetParamBit, &missing);
    BindExport(handle, "QOR_SendUartData", &QOR_SendUartData, &missing);
    BindExport(handle, "QOR_GetUartData", &QOR_GetUartData, &missing);
    return AllBound(missing, why);
}

void QorNet::Unload() {
    // Also run by the destructor, so it must cope with a handle that is still null when Load was
    // never called or could not open the file.
    CloseLibrary(handle);
}

} // namespace testsupport
