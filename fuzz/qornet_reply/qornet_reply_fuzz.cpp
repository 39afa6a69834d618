// SPDX-License-Identifier: MIT
// The stand-in library's side: parsing whatever arrives on the adapter and
// taking it as a reply to a read or a fetch.
#include "qorproto.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qorproto::Frame f;
    if (!qorproto::ParseFrame(data, size, &f)) {
        return 0;
    }
    qorproto::Awaited a;
    a.op = static_cast<uint8_t>(f.header.op & 0x7F);
    a.sequence = f.header.sequence;
    a.cardId = f.header.cardId;
    a.self = f.dst;
    a.card = f.src;
    if (!qorproto::IsReplyTo(f, a)) {
        return 0;
    }
    // Ask for as many records as the reply might hold, naming what it names.
    const size_t n = f.length / qorproto::kParamRecordSize;
    std::vector<qorproto::ParamRecord> asked(n);
    for (size_t i = 0; i < n; ++i) {
        asked[i] = qorproto::GetParam(f.payload + i * qorproto::kParamRecordSize);
    }
    std::vector<qorproto::ParamRecord> out(n);
    qorproto::TakeReadReply(f, asked.data(), n, out.data());
    const uint8_t* bytes = nullptr;
    size_t got = 0;
    const size_t max = size % 1100;
    if (qorproto::TakeFetchReply(f, f.length > 0 ? f.payload[0] : 0, max, &bytes, &got) &&
        (got > max || bytes + got > data + size)) {
        __builtin_trap();
    }
    return 0;
}
