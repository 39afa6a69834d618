// SPDX-License-Identifier: MIT
// The card's side of the stand-in protocol: request frames and the parameter
// table's reads and writes of whatever records they carry.
#include "params.h"
#include "qorproto.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qorproto::Frame f;
    if (!qorproto::ParseFrame(data, size, &f)) {
        return 0;
    }
    if (f.payload + f.length > data + size) {
        __builtin_trap();
    }
    cardsim::Identity id;
    cardsim::ParamTable table(f.header.cardId % 7, id, 0);
    table.waiting = [](int) { return size_t{100000}; };
    table.apply = [&](int uart, const cardsim::Line&) {
        if (uart < 0 || uart >= f.header.cardId % 7) {
            __builtin_trap();
        }
        return true;
    };
    std::vector<qorproto::ParamRecord> records;
    for (size_t at = 0; at + qorproto::kParamRecordSize <= f.length;
         at += qorproto::kParamRecordSize) {
        records.push_back(qorproto::GetParam(f.payload + at));
    }
    if ((f.header.op & 1) != 0) {
        table.Write(records);
    } else if (table.Read(records) == qorproto::kOk) {
        for (const auto& r : records) {
            // A signed 16-bit waiting count is never negative.
            if (r.address == QOR_PARAM_RX_WAITING && r.data[0] > 0x7FFF) {
                __builtin_trap();
            }
        }
    }
    uint8_t out[qorproto::kParamRecordSize];
    for (const auto& r : records) {
        qorproto::PutParam(out, r);
    }
    return 0;
}
