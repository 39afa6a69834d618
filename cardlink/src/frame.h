// SPDX-License-Identifier: MIT
// The card link frame: a 32-byte header, then records of an 8-byte head and
// their data. Outgoing frames are built in place in the adapter's transmit
// buffer; incoming frames are parsed where the capture library left them.
#pragma once

#include "registry.h"

#include <cstdint>

namespace linnet {

inline constexpr uint16_t kEtherTypeWord = 0x5AA5; // bytes A5 5A on the wire
inline constexpr uint16_t kMagic = 0x1234;
inline constexpr int kHeaderSize = 32;
inline constexpr int kRecordHeadSize = 8;
inline constexpr int kDataOffset = kHeaderSize + kRecordHeadSize;
inline constexpr int kMinFrame = 60;
inline constexpr int kMaxTxData = kTxFrameSize - kDataOffset; // 2008
inline constexpr int kReceiveBufferSize = 1600;
inline constexpr int kCardStatusSize = 168;

// Frame header fields (offsets from the frame's start).
namespace header {
inline constexpr int kDstMac = 0;
inline constexpr int kSrcMac = 6;
inline constexpr int kEtherType = 12;
inline constexpr int kMagic = 14;
inline constexpr int kSequence = 16;
inline constexpr int kFrameKind = 18;
inline constexpr int kRecordCount = 20;
inline constexpr int kChecksum = 30;
inline constexpr int kChecksumWords = 15; // the words before the checksum
} // namespace header

// Record head fields (offsets from the record's start).
namespace record {
inline constexpr int kCode = 0;
inline constexpr int kDataLength = 2;
inline constexpr int kDataChecksum = 6;
} // namespace record

// CardStatus data (offsets from the record's data).
namespace status {
inline constexpr int kPortCount = 0;
inline constexpr int kInfo1 = 4;
inline constexpr int kInfo2 = 8;
inline constexpr int kInfo3 = 12;
inline constexpr int kStopBits = 28;    // u16 per port
inline constexpr int kDataBits = 40;    // u16 per port
inline constexpr int kParity = 52;      // u16 per port
inline constexpr int kBaud = 64;        // u32 per port
inline constexpr int kInterval = 88;    // u32 per port
inline constexpr int kSendStatus = 136; // u32 per port
inline constexpr int kTag = 160;        // two u32
} // namespace status

// PortData and PortSend data: port offset, byte count, the bytes.
namespace portdata {
inline constexpr int kPort = 0;
inline constexpr int kCount = 2;
inline constexpr int kBytes = 4;
} // namespace portdata

// SendStatusList entries, from the first record's data on.
namespace sendstatus {
inline constexpr int kEntrySize = 8;
inline constexpr int kPort = 0;
inline constexpr int kStatus = 4;
} // namespace sendstatus

// PortConfig data.
namespace portconfig {
inline constexpr int kPort = 0;
inline constexpr int kStopBits = 2;
inline constexpr int kDataBits = 4;
inline constexpr int kParity = 6;
inline constexpr int kBaud = 8;
inline constexpr int kSize = 12;
} // namespace portconfig

// PortMode and PortInterval data: a u32 port offset and a u32 value.
namespace portword {
inline constexpr int kPort = 0;
inline constexpr int kValue = 4;
inline constexpr int kSize = 8;
} // namespace portword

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

// Where the frames go. Defaults to pcap_sendpacket on the adapter's capture;
// tests and the fuzzer replace it to see the frames. Answers 0 when the frame
// was accepted.
using TransmitFn = int (*)(AdapterRecord* adapter, const uint8_t* frame, int length);
void SetTransmit(TransmitFn fn);

// Caller holds adapter.txMutex for all three.
uint8_t* BuildHeader(AdapterRecord& adapter, CardRecord& card, uint16_t kind);
// Writes the record head and data (length 0..kMaxTxData) and returns the
// frame length 40 + 2 * ceil(length / 2).
int PutRecord(uint8_t* frame, uint16_t code, const uint8_t* data, int length);
// Sends max(length, 60) bytes of the transmit buffer: 0 accepted, 5 refused.
int SendFrame(AdapterRecord& adapter, int length);

// Takes the card's transmit buffer itself; the result is not looked at.
void SendStatusAck(CardRecord& card);

struct Delivery {
    CardRecord* card = nullptr;
    int32_t portOffset = 0;
    int32_t count = 0;
    uint8_t* buffer = nullptr; // kReceiveBufferSize bytes, owned by the receive thread
};

// Checks one captured frame of `length` bytes and applies it to the registry.
// Answers true when it yields port data, described in *delivery.
bool ParseFrame(AdapterRecord& adapter, const uint8_t* frame, uint32_t length, Delivery* delivery);

// Hands a delivery to its port's callback, if one is set.
void Deliver(const Delivery& delivery);

} // namespace linnet
