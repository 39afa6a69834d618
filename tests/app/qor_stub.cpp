// A network library for start-up tests: exports the 13 functions except the
// one named by QOR_STUB_OMIT, and notes each load in the file named by the
// environment variable QOR_STUB_LOAD_LOG.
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

#define QOR_STUB(name)                                                                             \
    QOR_EXPORT int name() {                                                                        \
        return 0;                                                                                  \
    }

QOR_STUB(QOR_FindNetCard)
QOR_STUB(QOR_Open)
QOR_STUB(QOR_Close)
QOR_STUB(QOR_SetMulParam)
QOR_STUB(QOR_SetParam16)
#if QOR_STUB_OMIT != OMIT_SetParam32
QOR_STUB(QOR_SetParam32)
#endif
QOR_STUB(QOR_SetParamBit)
QOR_STUB(QOR_GetMulParam)
QOR_STUB(QOR_GetParam16)
QOR_STUB(QOR_GetParam32)
#if QOR_STUB_OMIT != OMIT_GetParamBit
QOR_STUB(QOR_GetParamBit)
#endif
QOR_STUB(QOR_SendUartData)
#if QOR_STUB_OMIT != OMIT_GetUartData
QOR_STUB(QOR_GetUartData)
#endif
