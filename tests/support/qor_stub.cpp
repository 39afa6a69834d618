// SPDX-License-Identifier: MIT
// A network library for start-up tests: exports the 13 functions except the
// one named by QOR_STUB_OMIT, and notes each load in the file named by the
// environment variable QOR_STUB_LOAD_LOG.
#include "qornet.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#define QOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
__attribute__((constructor)) void NoteLoad() {
    const char* log = std::getenv("QOR_STUB_LOAD_LOG");
    Dl_info info{};
    if (!log || !dladdr(reinterpret_cast<void*>(&NoteLoad), &info) || !info.dli_fname)
        return;
    if (FILE* file = std::fopen(log, "a")) {
        std::fprintf(file, "%s\n", info.dli_fname);
        std::fclose(file);
    }
}
} // namespace

#define OMIT_SetParam32 1
#define OMIT_GetParamBit 2
#define OMIT_GetUartData 3

// Declared by qornet.h: a parameter list that differs does not compile.
#define QOR_STUB(name, ...)                                                                        \
    QOR_EXPORT int name(__VA_ARGS__) {                                                             \
        return 0;                                                                                  \
    }

QOR_STUB(QOR_FindNetCard, char*, int*)
QOR_STUB(QOR_Open, QOR_HANDLE*, int, int)
QOR_STUB(QOR_Close, QOR_HANDLE)
QOR_STUB(QOR_SetMulParam, QOR_HANDLE, QOR_ParamRecord*, int, int)
QOR_STUB(QOR_SetParam16, QOR_HANDLE, int, int, int, int)
#if QOR_STUB_OMIT != OMIT_SetParam32
QOR_STUB(QOR_SetParam32, QOR_HANDLE, int, uint32_t, int, int)
#endif
QOR_STUB(QOR_SetParamBit, QOR_HANDLE, int, int, int, int, int)
QOR_STUB(QOR_GetMulParam, QOR_HANDLE, QOR_ParamRecord*, int)
QOR_STUB(QOR_GetParam16, QOR_HANDLE, int, uint16_t*, int)
QOR_STUB(QOR_GetParam32, QOR_HANDLE, int, uint32_t*, int)
#if QOR_STUB_OMIT != OMIT_GetParamBit
QOR_STUB(QOR_GetParamBit, QOR_HANDLE, int, int, int*, int)
#endif
QOR_STUB(QOR_SendUartData, QOR_HANDLE, int, const unsigned char*, int)
#if QOR_STUB_OMIT != OMIT_GetUartData
QOR_STUB(QOR_GetUartData, QOR_HANDLE, int, unsigned char*, int, int*)
#endif
