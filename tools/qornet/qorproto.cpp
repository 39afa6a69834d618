/*
 * Encodes and decodes the Ethernet frames of a request and reply protocol with cards. Each frame
 * has destination and source MACs, a big-endian EtherType, then magic, version, op, status, a
 * sequence number, a card id, a reserved byte and a payload length, with 16-bit fields
 * little-endian. BuildFrame writes this layout and ParseFrame checks and reads it. IsReplyTo
 * matches a parsed frame against the request being awaited, and TakeReadReply and TakeFetchReply
 * unpack the payloads of parameter reads and UART fetches. ParseFrame points into the caller's
 * buffer, so that buffer must outlive the Frame and anything taken from it.
 */
#include "qorproto.h"

#include <algorithm>

namespace qorproto {

namespace {

// Little-endian: 0x1234 is stored as 0x34 then 0x12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

const char* OpName(uint8_t op) {
    // Clearing kReplyBit gives a reply the same name as its request.
    switch (op & ~kReplyBit) {
    case kIdentify:
        return "Identify";
    case kReadParams:
        return "ReadParams";
    case kWriteParams:
        return "WriteParams";
    case kUartSend:
        return "UartSend";
    case kUartFetch:
        return "UartFetch";
    default:
        return "unknown";
    }
}

const char* StatusName(uint8_t status) {
    switch (status) {
    case kOk:
        return "ok";
    case kMalformed:
        return "malformed request";
    case kUnknownParam:
        return "unknown parameter";
    case kReadOnly:
        return "read-only parameter";
    case kOutOfRange:
        return "value out of range";
    case kNoSuchUart:
        return "no such UART";
    case kUartBusy:
        return "UART output full";
    case kUnknownOp:
        return "unknown request";
    case kApplyFailed:
        return "settings not applied";
    default:
        return "unknown status";
    }
}

std::vector<uint8_t> BuildFrame(const Mac& dst, const Mac& src, const Header& h,
                                const uint8_t* payload, size_t length) {
    // Longer payloads are cut to kMaxPayload without notice; the vector is zero-filled, so any
    // padding up to kMinFrame and the reserved byte are 0.
    length = std::min(length, kMaxPayload);
    std::vector<uint8_t> f(std::max(kMinFrame, kHeaderSize + length), 0);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = static_cast<uint8_t>(kEtherType >> 8);
    f[13] = static_cast<uint8_t>(kEtherType & 0xFF);
    f[14] = kMagic;
    f[15] = kVersion;
    f[16] = h.op;
    f[17] = h.status;
    Put16(&f[18], h.sequence);
    f[20] = h.cardId;
    f[21] = 0;
    // The length field holds the payload size, not the padded size, so a receiver can tell data
    // from padding.
    Put16(&f[22], static_cast<uint16_t>(length));
    // Skipped when empty so a null payload is never read.
    if (length > 0) {
        std::copy(payload, payload + length, f.begin() + kHeaderSize);
    }
    return f;
}

bool ParseFrame(const uint8_t* b, size_t length, Frame* out) {
    // The length check comes first so bytes 12 to 23 are only read when the buffer holds a full
    // header.
    if (length < kHeaderSize || b[12] != (kEtherType >> 8) || b[13] != (kEtherType & 0xFF) ||
        b[14] != kMagic || b[15] != kVersion) {
        return false;
    }
    const size_t payload = Get16(b + 22);
    // A declared length beyond kMaxPayload or beyond the bytes received rejects the frame; extra
    // trailing bytes, such as padding, are allowed.
    if (payload > kMaxPayload || kHeaderSize + payload > length) {
        return false;
    }
    std::copy(b, b + 6, out->dst.begin());
    std::copy(b + 6, b + 12, out->src.begin());
    out->header.op = b[16];
    out->header.status = b[17];
    out->header.sequence = Get16(b + 18);
    out->header.cardId = b[20];
    out->payload = b + kHeaderSize;
    out->length = payload;
    return true;
}

// Writes seven little-endian 16-bit words: address, index, wordCount and four data words, 14 bytes
// in all.
void PutParam(uint8_t* p, const ParamRecord& r) {
    Put16(p, r.address);
    Put16(p + 2, r.index);
    Put16(p + 4, r.wordCount);
    for (int i = 0; i < 4; ++i) {
        Put16(p + 6 + 2 * i, r.data[i]);
    }
}

ParamRecord GetParam(const uint8_t* p) {
    ParamRecord r;
    r.address = Get16(p);
    r.index = Get16(p + 2);
    r.wordCount = Get16(p + 4);
    for (int i = 0; i < 4; ++i) {
        r.data[i] = Get16(p + 6 + 2 * i);
    }
    return r;
}

// A match needs the reply bit set on the request's op, the same sequence and card id, and our own
// MAC as destination; the source is checked only when anyCard is false.
bool IsReplyTo(const Frame& f, const Awaited& a) {
    return f.header.op == (a.op | kReplyBit) && f.header.sequence == a.sequence &&
           f.header.cardId == a.cardId && f.dst == a.self && (a.anyCard || f.src == a.card);
}

// Every record is checked before out is written, so on false out is unchanged. The payload must
// hold exactly n records in the order asked. Each result keeps the request's address, index and
// wordCount and takes only the data words from the reply.
bool TakeReadReply(const Frame& reply, const ParamRecord* asked, size_t n, ParamRecord* out) {
    if (reply.length != n * kParamRecordSize) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const ParamRecord got = GetParam(reply.payload + i * kParamRecordSize);
        if (got.address != asked[i].address || got.index != asked[i].index) {
            return false;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = asked[i];
        const ParamRecord got = GetParam(reply.payload + i * kParamRecordSize);
        std::copy(std::begin(got.data), std::end(got.data), out[i].data);
    }
    return true;
}

bool TakeFetchReply(const Frame& reply, uint8_t uart, size_t max, const uint8_t** bytes,
                    size_t* n) {
    // Byte 0 must name the asked UART and byte 1 is skipped; with a payload of 10 bytes and max 4,
    // n is 4, pointing just past those two bytes.
    if (reply.length < 2 || reply.payload[0] != uart) {
        return false;
    }
    *bytes = reply.payload + 2;
    *n = std::min(reply.length - 2, max);
    return true;
}

} // namespace qorproto
