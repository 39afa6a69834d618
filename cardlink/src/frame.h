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
