// SPDX-License-Identifier: MIT
#include "qorproto.h"

#include <algorithm>
#include <iterator>

namespace qorproto {

namespace {

using lebytes::Reader;
using lebytes::Writer;

// Indexed by op with the reply bit cleared, so each op's name sits at its Op value; index 0 is the
// fallback.
constexpr const char* kOpNames[] = {"unknown",     "Identify", "ReadParams",
                                    "WriteParams", "UartSend", "UartFetch"};
// Indexed directly by Status value, kOk at 0 through kApplyFailed at 8.
constexpr const char* kStatusNames[] = {"ok",
                                        "malformed request",
                                        "unknown parameter",
                                        "read-only parameter",
                                        "value out of range",
                                        "no such UART",
                                        "UART output full",
                                        "unknown request",
                                        "settings not applied"};

} // namespace

const char* OpName(uint8_t op) {
    // 0x82, a ReadParams reply, gives index 2; any op above 5 falls back to "unknown".
    const size_t i = op & ~kReplyBit;
    return i < std::size(kOpNames) ? kOpNames[i] : kOpNames[0];
}

const char* StatusName(uint8_t status) {
    return status < std::size(kStatusNames) ? kStatusNames[status] : "unknown status";
}

std::vector<uint8_t> BuildFrame(const Mac& dst, const Mac& src, const Header& h,
                                const uint8_t* payload, size_t length) {
    length = std::min(length, kMaxPayload);
    // Padded with zeros to kMinFrame: a 6-byte payload makes 24 + 6 = 30 bytes, grown to 60. The
    // length field still says 6, so the receiver ignores the padding.
    std::vector<uint8_t> f(std::max(kMinFrame, kHeaderSize + length), 0);
    Writer w(f);
    w.MacAt(header::kDst, dst);
    w.MacAt(header::kSrc, src);
    // The EtherType goes high byte first; the other two-byte fields are little-endian.
    w.U8(header::kEtherType, static_cast<uint8_t>(kEtherType >> 8));
    w.U8(header::kEtherType + 1, static_cast<uint8_t>(kEtherType & 0xFF));
    w.U8(header::kMagic, kMagic);
    w.U8(header::kVersion, kVersion);
    w.U8(header::kOp, h.op);
    w.U8(header::kStatus, h.status);
    w.U16(header::kSequence, h.sequence);
    w.U8(header::kCardId, h.cardId);
    // length has already been capped at kMaxPayload, so the field and the copied bytes agree.
    w.U16(header::kPayloadLength, static_cast<uint32_t>(length));
    w.Bytes(kHeaderSize, payload, length);
    return f;
}

bool ParseFrame(const uint8_t* b, size_t length, Frame* out) {
    const Reader in(b, length);
    // The length test comes first, so no header byte is read from a buffer under 24 bytes.
    if (length < kHeaderSize || in.U8(header::kEtherType) != (kEtherType >> 8) ||
        in.U8(header::kEtherType + 1) != (kEtherType & 0xFF) || in.U8(header::kMagic) != kMagic ||
        in.U8(header::kVersion) != kVersion) {
        return false;
    }
    const size_t payload = in.U16(header::kPayloadLength);
    // Rejects a declared payload above kMaxPayload or running past the bytes given; trailing
    // padding beyond it is allowed.
    if (payload > kMaxPayload || in.Bytes(kHeaderSize, payload) == nullptr) {
        return false;
    }
    out->dst = in.MacAt(header::kDst);
    out->src = in.MacAt(header::kSrc);
    out->header.op = in.U8(header::kOp);
    out->header.status = in.U8(header::kStatus);
    out->header.sequence = in.U16(header::kSequence);
    out->header.cardId = in.U8(header::kCardId);
    // Points into b without copying, so b must outlive out.
    out->payload = b + kHeaderSize;
    out->length = payload;
    return true;
}

void PutParamQuery(uint8_t* p, const ParamRecord& r) {
    lebytes::Store16(p + param::kAddress, r.address);
    lebytes::Store16(p + param::kIndex, r.index);
    lebytes::Store16(p + param::kWordCount, r.wordCount);
}

void PutParam(uint8_t* p, const ParamRecord& r) {
    PutParamQuery(p, r);
    for (size_t i = 0; i < std::size(r.data); ++i) {
        // The four data words follow the query at byte offsets 6, 8, 10 and 12.
        lebytes::Store16(p + param::kData + 2 * i, r.data[i]);
    }
}

ParamRecord GetParam(const uint8_t* p) {
    ParamRecord r;
    r.address = lebytes::Load16(p + param::kAddress);
    r.index = lebytes::Load16(p + param::kIndex);
    r.wordCount = lebytes::Load16(p + param::kWordCount);
    for (size_t i = 0; i < std::size(r.data); ++i) {
        r.data[i] = lebytes::Load16(p + param::kData + 2 * i);
    }
    return r;
}

std::vector<uint8_t> ParamsPayload(const ParamRecord* records, size_t n, bool whole) {
    // Three queries make 18 bytes; three whole records make 42.
    const size_t size = whole ? kParamRecordSize : kParamQuerySize;
    std::vector<uint8_t> payload(n * size);
    for (size_t i = 0; i < n; ++i) {
        (whole ? PutParam : PutParamQuery)(&payload[i * size], records[i]);
    }
    return payload;
}

bool DecodeParams(const Frame& f, bool whole, std::vector<ParamRecord>* out) {
    const size_t size = whole ? kParamRecordSize : kParamQuerySize;
    const size_t n = f.length / size;
    // Needs a whole number of records, 1 to 100: 28 bytes of whole records give 2, while 30 bytes
    // or an empty payload fail.
    if (f.length % size != 0 || n == 0 || n > kMaxParamsPerFrame) {
        return false;
    }
    out->assign(n, ParamRecord{});
    for (size_t i = 0; i < n; ++i) {
        const Reader r(f.payload + i * size, size);
        ParamRecord& p = (*out)[i];
        p.address = r.U16(param::kAddress);
        p.index = r.U16(param::kIndex);
        p.wordCount = r.U16(param::kWordCount);
        // For queries the data words stay zero from the assign above.
        for (size_t w = 0; whole && w < std::size(p.data); ++w) {
            p.data[w] = r.U16(param::kData + 2 * w);
        }
    }
    return true;
}

std::vector<uint8_t> IdentifyPayload(uint8_t uartCount) {
    // Two bytes; the second stays zero.
    std::vector<uint8_t> payload(identify::kSize, 0);
    payload[identify::kUartCount] = uartCount;
    return payload;
}

bool DecodeIdentify(const Frame& reply, uint8_t* uartCount) {
    const Reader r(reply.payload, reply.length);
    *uartCount = r.U8(identify::kUartCount);
    return !r.Short();
}

std::vector<uint8_t> UartBytesPayload(uint8_t uart, const uint8_t* bytes, size_t n) {
    // n + 2 bytes: the UART number, a zero byte, then the data.
    std::vector<uint8_t> payload(uartdata::kBytes + n, 0);
    Writer w(payload);
    w.U8(uartdata::kUart, uart);
    w.Bytes(uartdata::kBytes, bytes, n);
    return payload;
}

bool DecodeUartSend(const Frame& f, UartData* out) {
    // Accepts 2 to 2 + kMaxUartChunk bytes; a UartSend with no data bytes is valid.
    if (f.length < uartdata::kBytes || f.length - uartdata::kBytes > kMaxUartChunk) {
        return false;
    }
    out->uart = f.payload[uartdata::kUart];
    out->bytes = f.payload + uartdata::kBytes;
    out->count = f.length - uartdata::kBytes;
    return true;
}

std::vector<uint8_t> UartFetchPayload(uint8_t uart, uint16_t most) {
    std::vector<uint8_t> payload(uartdata::kFetchSize, 0);
    Writer w(payload);
    w.U8(uartdata::kUart, uart);
    w.U16(uartdata::kMaxWanted, most);
    return payload;
}

bool DecodeUartFetch(const Frame& f, UartData* out) {
    const Reader r(f.payload, f.length);
    out->uart = r.U8(uartdata::kUart);
    out->bytes = nullptr;
    // A request for 5000 bytes is cut to 1024.
    out->count = std::min<size_t>(r.U16(uartdata::kMaxWanted), kMaxUartChunk);
    return !r.Short();
}

bool IsReplyTo(const Frame& f, const Awaited& a) {
    // The reply bit joins the request's op: a ReadParams request (0x02) is answered by 0x82.
    return f.header.op == (a.op | kReplyBit) && f.header.sequence == a.sequence &&
           f.header.cardId == a.cardId && f.dst == a.self && (a.anyCard || f.src == a.card);
}

bool TakeReadReply(const Frame& reply, const ParamRecord* asked, size_t n, ParamRecord* out) {
    // Exact length only: two records asked need a 28-byte payload.
    if (reply.length != n * kParamRecordSize) {
        return false;
    }
    // All records are checked before any is written, so out is untouched when the reply names a
    // different parameter or order.
    for (size_t i = 0; i < n; ++i) {
        const ParamRecord got = GetParam(reply.payload + i * kParamRecordSize);
        if (got.address != asked[i].address || got.index != asked[i].index) {
            return false;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // Address, index and word count come from the request; only the data words come from the
        // reply.
        out[i] = asked[i];
        const ParamRecord got = GetParam(reply.payload + i * kParamRecordSize);
        std::copy(std::begin(got.data), std::end(got.data), out[i].data);
    }
    return true;
}

bool TakeFetchReply(const Frame& reply, uint8_t uart, size_t max, const uint8_t** bytes,
                    size_t* n) {
    if (reply.length < uartdata::kBytes || reply.payload[uartdata::kUart] != uart) {
        return false;
    }
    *bytes = reply.payload + uartdata::kBytes;
    *n = std::min(reply.length - uartdata::kBytes, max);
    return true;
}

} // namespace qorproto
