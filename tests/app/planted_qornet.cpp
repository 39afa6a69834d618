// SPDX-License-Identifier: MIT
// A network library an attacker plants in the current directory. Loading it
// is enough to betray it: its constructor writes the file named by
// PLANTED_MARKER. It exports the 13 names, so a program that loaded it would
// also go on to bind it.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void Betray() {
    if (const char* marker = std::getenv("PLANTED_MARKER")) {
        if (FILE* f = std::fopen(marker, "a")) {
            std::fputs("loaded\n", f);
            std::fclose(f);
        }
    }
}

} // namespace

#define PLANTED_EXPORT(name)                                                                       \
    extern "C" __attribute__((visibility("default"))) int name() {                                 \
        return 0;                                                                                  \
    }
PLANTED_EXPORT(QOR_FindNetCard)
PLANTED_EXPORT(QOR_Open)
PLANTED_EXPORT(QOR_Close)
PLANTED_EXPORT(QOR_SetMulParam)
PLANTED_EXPORT(QOR_SetParam16)
PLANTED_EXPORT(QOR_SetParam32)
PLANTED_EXPORT(QOR_SetParamBit)
PLANTED_EXPORT(QOR_GetMulParam)
PLANTED_EXPORT(QOR_GetParam16)
PLANTED_EXPORT(QOR_GetParam32)
PLANTED_EXPORT(QOR_GetParamBit)
PLANTED_EXPORT(QOR_SendUartData)
PLANTED_EXPORT(QOR_GetUartData)
