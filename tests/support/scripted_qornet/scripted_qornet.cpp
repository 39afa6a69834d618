// SPDX-License-Identifier: MIT
// The scripted network library: the 13 QOR_ exports over the Script model.
#include "scripted_qornet.h"

#include "qornet.h"

#include <cstring>

namespace {

// The single Script shared with the test through ScriptedQornetScript; every export reads and
// changes it, with no locking.
scripted::Script g_script;
// True from a successful QOR_Open until a QOR_Close with that handle; HandleOk refuses every
// handle while false, and Script::Reset leaves it unchanged.
bool g_open = false;

// A handle other than the open one is refused, as a card library would.
constexpr int kBadHandle = 7;

bool HandleOk(void* handle) {
    return g_open && reinterpret_cast<uintptr_t>(handle) == g_script.openHandle;
}

// Handles go into the call log as integers: the default open handle 0x5a5a logs as 23130.
long long H(void* handle) {
    return static_cast<long long>(reinterpret_cast<uintptr_t>(handle));
}

// Reads seven little-endian words from 14 bytes regardless of host byte order: bytes 0x2c 0x01
// give word 300.
scripted::Record LoadRecord(const unsigned char* p) {
    scripted::Record r{};
    for (size_t w = 0; w < r.size(); ++w) {
        r[w] = static_cast<uint16_t>(p[2 * w] | (p[2 * w + 1] << 8));
    }
    return r;
}

// Writes value little-endian at byte 2 * word: 0x1234 becomes 0x34 then 0x12.
void StoreWord(unsigned char* record, size_t word, uint16_t value) {
    record[2 * word] = static_cast<unsigned char>(value & 0xff);
    record[2 * word + 1] = static_cast<unsigned char>(value >> 8);
}

// The reference lets callers add bytes or records to the entry; it is valid only until the next
// push_back into calls.
scripted::Call& Log(const char* fn, std::vector<long long> args) {
    g_script.calls.push_back(scripted::Call{fn, std::move(args), {}, {}});
    return g_script.calls.back();
}

// The single-word reads: a scripted failure first, then a read the script
// makes fail, then the stored value (0 when none was set).
template <typename T>
int GetParam(const char* name, QOR_HANDLE handle, int address, T* value, int index) {
    // Logged before the handle check, so refused calls appear in the log too.
    Log(name, {H(handle), address, index});
    if (!HandleOk(handle)) {
        return kBadHandle;
    }
    // The planned result is consumed even when ReadFails then fails the read with 1; on any
    // failure *value is left untouched.
    const int r = g_script.NextResult(name);
    if (r != 0 || g_script.ReadFails(address, index)) {
        return r != 0 ? r : 1;
    }
    *value = static_cast<T>(g_script.Param(address, index).value_or(0));
    return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) scripted::Script* ScriptedQornetScript() {
    return &g_script;
}

__attribute__((visibility("default"))) int QOR_FindNetCard(char* names, int* count) {
    Log("QOR_FindNetCard", {});
    const int r = g_script.NextResult("QOR_FindNetCard");
    if (r != 0) {
        return r;
    }
    // At most 16 names, each in its own 256-byte slot, so names must hold n * 256 bytes. The
    // reported count may differ from n, and slots past n keep what the caller had in them.
    const size_t n = std::min<size_t>(g_script.adapters.size(), 16);
    for (size_t i = 0; i < n; ++i) {
        char* slot = names + i * 256;
        std::memset(slot, 0, 256);
        // A name of 256 characters or more fills the slot with no terminator,
        // so the caller's bound on the slot is exercised.
        std::memcpy(slot, g_script.adapters[i].data(),
                    std::min<size_t>(256, g_script.adapters[i].size()));
    }
    *count = g_script.reportedAdapterCount.value_or(static_cast<int>(n));
    return 0;
}

__attribute__((visibility("default"))) int QOR_Open(QOR_HANDLE* handle, int adapter, int cardId) {
    Log("QOR_Open", {adapter, cardId});
    // A scripted failure leaves *handle unset and the open state unchanged; a second open while
    // open succeeds again with the same handle.
    const int r = g_script.NextResult("QOR_Open");
    if (r != 0) {
        return r;
    }
    *handle = reinterpret_cast<QOR_HANDLE>(g_script.openHandle);
    g_open = true;
    return 0;
}

__attribute__((visibility("default"))) int QOR_Close(QOR_HANDLE handle) {
    Log("QOR_Close", {H(handle)});
    // A handle that does not match still consumes and returns the next result, but closes nothing.
    if (HandleOk(handle)) {
        g_open = false;
    }
    return g_script.NextResult("QOR_Close");
}

__attribute__((visibility("default"))) int
QOR_SetMulParam(QOR_HANDLE handle, QOR_ParamRecord* records, int count, int flag) {
    auto& call = Log("QOR_SetMulParam", {H(handle), count, flag});
    auto* bytes = reinterpret_cast<unsigned char*>(records);
    for (int i = 0; i < count; ++i) {
        // Records are read at a 14-byte stride, one Record each, and logged even when the handle
        // is refused; a count of 0 or less reads none.
        call.records.push_back(LoadRecord(bytes + 14 * i));
    }
    if (!HandleOk(handle)) {
        return kBadHandle;
    }
    const int r = g_script.NextResult("QOR_SetMulParam");
    if (r != 0) {
        return r;
    }
    for (const auto& rec : call.records) {
        // Words are address, index, word count, then data: with two or more words, data 0x5678 and
        // 0x1234 join into 0x12345678; with fewer, word 3 alone is stored.
        const uint32_t value = rec[2] >= 2 ? (rec[3] | (uint32_t{rec[4]} << 16)) : rec[3];
        g_script.SetParam(rec[0], rec[1], value);
    }
    return 0;
}

__attribute__((visibility("default"))) int QOR_SetParam16(QOR_HANDLE handle, int address, int value,
                                                          int index, int flag) {
    Log("QOR_SetParam16", {H(handle), address, value, index, flag});
    if (!HandleOk(handle)) {
        return kBadHandle;
    }
    const int r = g_script.NextResult("QOR_SetParam16");
    if (r == 0) {
        // Only a 0 result stores, cut to 16 bits: 0x12345 is stored as 0x2345.
        g_script.SetParam(address, index, static_cast<uint16_t>(value));
    }
    return r;
}

__attribute__((visibility("default"))) int QOR_SetParam32(QOR_HANDLE handle, int address,
                                                          unsigned int value, int index, int flag) {
    Log("QOR_SetParam32", {H(handle), address, value, index, flag});
    // Unlike QOR_SetParam16, this and QOR_SetParamBit leave the table unchanged; they only log and
    // return a result.
    return HandleOk(handle) ? g_script.NextResult("QOR_SetParam32") : kBadHandle;
}

__attribute__((visibility("default"))) int QOR_SetParamBit(QOR_HANDLE handle, int address, int bit,
                                                           int value, int index, int flag) {
    Log("QOR_SetParamBit", {H(handle), address, bit, value, index, flag});
    return HandleOk(handle) ? g_script.NextResult("QOR_SetParamBit") : kBadHandle;
}

__attribute__((visibility("default"))) int QOR_GetMulParam(QOR_HANDLE handle,
                                                           QOR_ParamRecord* records, int count) {
    auto& call = Log("QOR_GetMulParam", {H(handle), count});
    auto* bytes = reinterpret_cast<unsigned char*>(records);
    for (int i = 0; i < count; ++i) {
        call.records.push_back(LoadRecord(bytes + 14 * i));
    }
    if (!HandleOk(handle)) {
        return kBadHandle;
    }
    const int r = g_script.NextResult("QOR_GetMulParam");
    if (r != 0) {
        return r;
    }
    for (int i = 0; i < count; ++i) {
        const auto& rec = call.records[static_cast<size_t>(i)];
        uint32_t value = 0;
        // Address 327 with index 0 to 5 answers that UART's waiting count, or its override,
        // instead of the table; any other record reads the table, where a missing entry reads as
        // 0.
        if (rec[0] == 327 && rec[1] < 6) {
            value = g_script.WaitingWord(rec[1]);
        } else {
            value = g_script.Param(rec[0], rec[1]).value_or(0);
        }
        unsigned char* out = bytes + 14 * i;
        // Word 3 is always written and word 4 only for two or more words; every other word keeps
        // what the caller put there.
        StoreWord(out, 3, static_cast<uint16_t>(value & 0xffff));
        if (rec[2] >= 2) {
            StoreWord(out, 4, static_cast<uint16_t>(value >> 16));
        }
    }
    return 0;
}

__attribute__((visibility("default"))) int QOR_GetParam16(QOR_HANDLE handle, int address,
                                                          uint16_t* value, int index) {
    return GetParam("QOR_GetParam16", handle, address, value, index);
}

__attribute__((visibility("default"))) int QOR_GetParam32(QOR_HANDLE handle, int address,
                                                          uint32_t* value, int index) {
    return GetParam("QOR_GetParam32", handle, address, value, index);
}

__attribute__((visibility("default"))) int QOR_GetParamBit(QOR_HANDLE handle, int address, int bit,
                                                           int* value, int index) {
    Log("QOR_GetParamBit", {H(handle), address, bit, index});
    if (!HandleOk(handle)) {
        return kBadHandle;
    }
    *value = 0;
    // The bit reads 0 whatever the table holds, even when the returned result is a failure.
    return g_script.NextResult("QOR_GetParamBit");
}

__attribute__((visibility("default"))) int QOR_SendUartData(QOR_HANDLE handle, int uart,
                                                            const unsigned char* data, int count) {
    auto& call = Log("QOR_SendUartData", {H(handle), uart, count});
    // Copied before the checks, so refused sends still show their bytes in the log.
    if (count > 0) {
        call.bytes.assign(data, data + count);
    }
    // uart must be 0 to 5, the index range of sent and of the waiting queues.
    if (!HandleOk(handle) || uart < 0 || uart > 5 || count < 0) {
        return kBadHandle;
    }
    const int r = g_script.NextResult("QOR_SendUartData");
    if (r == 0) {
        auto& out = g_script.sent[static_cast<size_t>(uart)];
        out.insert(out.end(), call.bytes.begin(), call.bytes.end());
    }
    return r;
}

__attribute__((visibility("default"))) int
QOR_GetUartData(QOR_HANDLE handle, int uart, unsigned char* buffer, int requested, int* delivered) {
    Log("QOR_GetUartData", {H(handle), uart, requested});
    if (!HandleOk(handle) || uart < 0 || uart > 5) {
        return kBadHandle;
    }
    const int r = g_script.NextResult("QOR_GetUartData");
    if (r != 0) {
        return r;
    }
    // A request of 0 or less takes nothing and reports 0 delivered; otherwise up to requested
    // bytes leave the queue oldest first.
    const auto bytes = g_script.Take(uart, requested > 0 ? static_cast<size_t>(requested) : 0);
    // Skipping the copy when nothing is taken means buffer is never touched then, so it may be
    // null.
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    *delivered = static_cast<int>(bytes.size());
    return 0;
}

} // extern "C"
