// SPDX-License-Identifier: MIT
// The stand-in network library's protocol on EtherType 0x88B5, shared by the
// library (host side) and cardsim (card side). Layout in docs/qornet-protocol.md.
#pragma once

#include "lebytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorproto {

using Mac = lebytes::Mac;

constexpr uint16_t kEtherType = 0x88B5;
constexpr uint8_t kMagic = 0x51; // 'Q'
constexpr uint8_t kVersion = 1;
constexpr size_t kEthHeader = 14;
constexpr size_t kHeaderSize = 24; // Ethernet header included
constexpr size_t kMinFrame = 60;
constexpr size_t kMaxPayload = 1514 - kHeaderSize;
constexpr size_t kParamRecordSize = 14;
constexpr size_t kParamQuerySize = 6;
constexpr size_t kMaxParamsPerFrame = 100;
constexpr size_t kMaxUartChunk = 1024;
constexpr uint8_t kReplyBit = 0x80;
constexpr Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Frame header. Every field of two bytes is little-endian but the EtherType.
namespace header {
constexpr size_t kDst = 0;
constexpr size_t kSrc = 6;
constexpr size_t kEtherType = 12; // big-endian
constexpr size_t kMagic = 14;
constexpr size_t kVersion = 15;
constexpr size_t kOp = 16;
constexpr size_t kStatus = 17;
constexpr size_t kSequence = 18;
constexpr size_t kCardId = 20;
constexpr size_t kPayloadLength = 22;
} // namespace header
static_assert(header::kPayloadLength + 2 == kHeaderSize);

// A ParamRecord; a ReadParams request carries only its first three words.
namespace param {
constexpr size_t kAddress = 0;
constexpr size_t kIndex = 2;
constexpr size_t kWordCount = 4;
constexpr size_t kData = 6; // four words
} // namespace param
static_assert(param::kData + 8 == kParamRecordSize && param::kData == kParamQuerySize);

// Identify reply payload.
namespace identify {
constexpr size_t kUartCount = 0; // u8, then a zero byte
constexpr size_t kSize = 2;
} // namespace identify

// UartSend and UartFetch payloads, and a UartFetch reply's: the UART, a zero
// byte, then the bytes, or in a UartFetch request the most bytes wanted.
namespace uartdata {
constexpr size_t kUart = 0;
constexpr size_t kBytes = 2;
constexpr size_t kMaxWanted = 2; // u16
constexpr size_t kFetchSize = 4;
} // namespace uartdata

enum Op : uint8_t {
    kIdentify = 0x01,
    kReadParams = 0x02,
    kWriteParams = 0x03,
    kUartSend = 0x04,
    kUartFetch = 0x05,
};

enum Status : uint8_t {
    kOk = 0,
    kMalformed = 1,
    kUnknownParam = 2,
    kReadOnly = 3,
    kOutOfRange = 4,
    kNoSuchUart = 5,
    kUartBusy = 6,
    kUnknownOp = 7,
    kApplyFailed = 8,
};

const char* OpName(uint8_t op);
const char* StatusName(uint8_t status);

struct Header {
    uint8_t op = 0;
    uint8_t status = 0;
    uint16_t sequence = 0;
    uint8_t cardId = 0;
};

struct Frame {
    Mac dst{};
    Mac src{};
    Header header;
    const uint8_t* payload = nullptr; // points into the parsed bytes
    size_t length = 0;
};

// Builds a frame padded to the Ethernet minimum; payloads above kMaxPayload
// are cut (callers never build them).
std::vector<uint8_t> BuildFrame(const Mac& dst, const Mac& src, const Header& h,
                                const uint8_t* payload, size_t length);
// False for anything that is not a well-formed frame of this protocol.
bool ParseFrame(const uint8_t* bytes, size_t length, Frame* out);

// The 14-byte record of QOR_SetMulParam / QOR_GetMulParam.
struct ParamRecord {
    uint16_t address = 0;
    uint16_t index = 0;
    uint16_t wordCount = 0;
    uint16_t data[4] = {};
};

void PutParam(uint8_t* p, const ParamRecord& r);
ParamRecord GetParam(const uint8_t* p);

void PutParamQuery(uint8_t* p, const ParamRecord& r);

// Payloads by op, built by the side that sends them and decoded by the other.
// Decoders return false for a malformed payload.

// ReadParams carries queries (address, index, word count), WriteParams and a
// ReadParams reply whole records; 1 to kMaxParamsPerFrame of them.
std::vector<uint8_t> ParamsPayload(const ParamRecord* records, size_t n, bool whole);
bool DecodeParams(const Frame& f, bool whole, std::vector<ParamRecord>* out);

std::vector<uint8_t> IdentifyPayload(uint8_t uartCount);
bool DecodeIdentify(const Frame& reply, uint8_t* uartCount);

struct UartData {
    uint8_t uart = 0;
    const uint8_t* bytes = nullptr; // UartSend: points into the frame
    size_t count = 0;               // UartSend: bytes; UartFetch: most wanted
};
// A UartSend request or a UartFetch reply: the UART and the bytes.
std::vector<uint8_t> UartBytesPayload(uint8_t uart, const uint8_t* bytes, size_t n);
bool DecodeUartSend(const Frame& f, UartData* out); // at most kMaxUartChunk bytes
std::vector<uint8_t> UartFetchPayload(uint8_t uart, uint16_t most);
bool DecodeUartFetch(const Frame& f, UartData* out); // count cut to kMaxUartChunk

// What the host waits for after a request.
struct Awaited {
    uint8_t op = 0; // the request's op
    uint16_t sequence = 0;
    uint8_t cardId = 0;
    Mac self{};           // the host's MAC
    Mac card{};           // the card's MAC
    bool anyCard = false; // Identify: the card's MAC is not known yet
};

// True when f answers the awaited request: its op with the reply bit, same
// sequence number and card ID, addressed to the host, from the card.
bool IsReplyTo(const Frame& f, const Awaited& a);

// A ReadParams reply to the n records asked: true when it holds exactly n
// records naming the same parameters; then their data words go to out.
bool TakeReadReply(const Frame& reply, const ParamRecord* asked, size_t n, ParamRecord* out);

// A UartFetch reply for `uart`: true when well formed; *bytes and *n then give
// the bytes, at most `max` of them.
bool TakeFetchReply(const Frame& reply, uint8_t uart, size_t max, const uint8_t** bytes, size_t* n);

} // namespace qorproto
