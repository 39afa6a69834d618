// SPDX-License-Identifier: MIT
// The card's side of the card link protocol (EtherType 0xA55A): frames the
// card sends (status, port data, send status) and the parser for the
// commands a host sends it.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cardsim::link {

constexpr uint16_t kEtherType = 0xA55A;
constexpr uint16_t kMagic = 0x1234;
constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordHeadSize = 8;
constexpr size_t kMinFrame = 60;
constexpr size_t kCardStatusLength = 168;
constexpr int kMaxPorts = 6;
// A host accepts at most 1024 bytes per PortSend; the card mirrors that.
constexpr size_t kMaxPortBytes = 1024;

// Frame header. Every field is little-endian but the EtherType.
namespace header {
constexpr size_t kDst = 0;
constexpr size_t kSrc = 6;
constexpr size_t kEtherType = 12; // big-endian: bytes A5 5A
constexpr size_t kMagic = 14;
constexpr size_t kSequence = 16;
constexpr size_t kKind = 18;
constexpr size_t kCount = 20; // records; entries in a SendStatusFrame
constexpr size_t kChecksum = 30;
// The checksum sums the words before it.
constexpr size_t kSummedWords = kChecksum / 2;
} // namespace header

// Record head, from the start of the record; its data follow the head.
namespace record {
constexpr size_t kCode = 0;
constexpr size_t kLength = 2;
constexpr size_t kChecksum = 6;
} // namespace record

// The card sends one record per frame: its data start here.
constexpr size_t kFirstData = kHeaderSize + kRecordHeadSize;

// Data offsets of the records, from the start of the data.
namespace cardstatus {
constexpr size_t kPortCount = 0;
constexpr size_t kInfo = 4; // three u32
constexpr size_t kStopBits = 28;
constexpr size_t kDataBits = 40;
constexpr size_t kParity = 52;
constexpr size_t kBaud = 64;
constexpr size_t kInterval = 88;
constexpr size_t kSendStatus = 136;
constexpr size_t kTag = 160; // two u32
} // namespace cardstatus
namespace portconfig {
constexpr size_t kPort = 0;
constexpr size_t kStopBits = 2;
constexpr size_t kDataBits = 4;
constexpr size_t kParity = 6;
constexpr size_t kBaud = 8;
constexpr size_t kLength = 12;
} // namespace portconfig
// PortInterval and PortMode.
namespace portword {
constexpr size_t kPort = 0;
constexpr size_t kValue = 4;
constexpr size_t kLength = 8;
} // namespace portword
// PortSend and PortData.
namespace portbytes {
constexpr size_t kPort = 0;
constexpr size_t kCount = 2;
constexpr size_t kBytes = 4;
} // namespace portbytes
// One entry of a SendStatusList.
namespace sendstatus {
constexpr size_t kPort = 0;
constexpr size_t kStatus = 4;
constexpr size_t kEntrySize = 8;
} // namespace sendstatus

enum FrameKind : uint16_t { kDataFrame = 0, kCommandFrame = 1, kSendStatusFrame = 2 };

enum RecordCode : uint16_t {
    kCardStatus = 0,
    kPortConfig = 1,
    kPortInterval = 2,
    kPortSend = 3,
    kPortData = 4,
    kStatusAck = 5,
    kPortMode = 6,
    kSendStatusList = 7,
};

const char* RecordName(uint16_t code);

struct PortSettings {
    uint32_t baud = 115200;
    uint16_t stopBits = 1;
    uint16_t dataBits = 8;
    uint16_t parity = 0;
    uint32_t interval = 10;
};

struct CardStatus {
    int32_t portCount = 0;
    uint32_t info[3] = {};
    PortSettings ports[kMaxPorts];
    uint32_t sendStatus[kMaxPorts] = {};
    uint32_t tag[2] = {};
};

struct SendStatusEntry {
    uint32_t port;
    uint32_t status;
};

// 16-bit wrapping sum of `words` little-endian words.
uint16_t WordSum(const uint8_t* p, size_t words);

// Frames the card sends. Each is at least 60 bytes long.
std::vector<uint8_t> BuildCardStatus(const Mac& dst, const Mac& src, uint16_t sequence,
                                     const CardStatus& status);
// n is at most kMaxPortBytes.
std::vector<uint8_t> BuildPortData(const Mac& dst, const Mac& src, uint16_t sequence, uint16_t port,
                                   const uint8_t* data, size_t n);
std::vector<uint8_t> BuildSendStatusList(const Mac& dst, const Mac& src, uint16_t sequence,
                                         const std::vector<SendStatusEntry>& entries);

struct Record {
    uint16_t code = 0;
    const uint8_t* data = nullptr; // points into the parsed frame
    size_t length = 0;
};

enum class ParseResult {
    Ok,
    TooShort,
    NotOurs,         // wrong EtherType or magic
    HeaderChecksum,  // header checksum mismatch
    RecordTruncated, // a record reaches beyond the captured bytes
    DataChecksum,    // a record's data checksum does not match
};

const char* ParseResultName(ParseResult r);

struct Frame {
    Mac dst{};
    Mac src{};
    uint16_t sequence = 0;
    uint16_t kind = 0;
    uint16_t recordCount = 0;
    // The records that passed their checks, in order; parsing stops at the
    // first bad one (its result is returned).
    std::vector<Record> records;
};

// Checks and splits a frame a host sent. A host computes the data checksum over
// ceil(length / 2) words, so for an odd length the byte after the data counts.
ParseResult ParseFrame(const uint8_t* frame, size_t length, Frame* out);

struct PortConfigCmd {
    uint16_t port, stopBits, dataBits, parity;
    uint32_t baud;
};
struct PortWordCmd {
    uint32_t port, value;
};
struct PortSendCmd {
    uint16_t port;
    const uint8_t* bytes;
    size_t count;
};

// Decoders return false when the record is too short or inconsistent.
bool DecodePortConfig(const Record& r, PortConfigCmd* out);
bool DecodePortWord(const Record& r, PortWordCmd* out); // PortMode and PortInterval
bool DecodePortSend(const Record& r, PortSendCmd* out);

std::string MacText(const Mac& mac);
std::string HexText(const uint8_t* p, size_t n, size_t limit = 64);

} // namespace cardsim::link
