// SPDX-License-Identifier: MIT
#include "frame.h"

#include "bytes.h"

#include <sys/socket.h>

#include <cstring>

namespace linnet {

namespace {

// Through the adapter's transmit socket, or its capture where there is none.
int AdapterTransmit(AdapterRecord* adapter, const uint8_t* frame, int length) {
    if (adapter->transmitFd >= 0) {
        return send(adapter->transmitFd, frame, static_cast<size_t>(length), 0) == length ? 0 : -1;
    }
    if (adapter->capture == nullptr) {
        return -1;
    }
    return pcap_sendpacket(adapter->capture, frame, length);
}

std::atomic<TransmitFn> g_transmit{&AdapterTransmit};

uint16_t HeaderChecksum(const uint8_t* frame) {
    return SumWords(frame, header::kChecksumWords);
}

// A card with more ports than the announcement can describe cannot be served.
bool ValidPortCount(int32_t n) {
    return n >= 0 && n <= kAnnouncedPorts;
}

// One record of a received frame: its head at `at`, its data wholly inside
// the captured bytes and its checksum right. Answers false otherwise.
struct Record {
    uint16_t code = 0;
    ByteView data{nullptr, 0};
};
bool TakeRecord(const ByteView& frame, uint32_t at, Record* out) {
    if (!frame.Holds(at, kRecordHeadSize)) {
        return false;
    }
    const uint16_t dataLength = frame.U16(at + record::kDataLength);
    if (!frame.Holds(at + kRecordHeadSize, dataLength)) {
        return false;
    }
    out->code = frame.U16(at + record::kCode);
    out->data = frame.Sub(at + kRecordHeadSize, dataLength);
    // Incoming records sum whole words only.
    return SumWords(out->data.At(0), dataLength / 2) == frame.U16(at + record::kDataChecksum);
}

PortSettings AnnouncedSettings(const ByteView& data, int32_t k) {
    PortSettings s{};
    s.stopBits = data.U16(status::kStopBits + 2 * k);
    s.dataBits = data.U16(status::kDataBits + 2 * k);
    s.parity = data.U16(status::kParity + 2 * k);
    s.baud = data.U32(status::kBaud + 4 * k);
    s.interval = data.U32(status::kInterval + 4 * k);
    return s;
}

// What became of a frame: the adapter counts the refused ones.
enum class Outcome { Applied, Delivered, Refused };

Outcome RegisterFromStatus(AdapterRecord& adapter, const ByteView& frame) {
    // Only the first record counts.
    Record first;
    if (!TakeRecord(frame, kHeaderSize, &first) || first.code != kCardStatus ||
        first.data.Size() < kCardStatusSize) {
        return Outcome::Refused;
    }
    const ByteView& data = first.data;
    const auto n = static_cast<int32_t>(data.U32(status::kPortCount));
    if (!ValidPortCount(n)) {
        return Outcome::Refused;
    }
    PortSettings settings[kAnnouncedPorts] = {};
    for (int32_t k = 0; k < n; ++k) {
        settings[k] = AnnouncedSettings(data, k);
    }
    const uint32_t tag[2] = {data.U32(status::kTag), data.U32(status::kTag + 4)};
    CardRecord* card =
        RegisterCard(&adapter, frame.At(header::kSrcMac), n, settings, data.U32(status::kInfo1),
                     data.U32(status::kInfo2), data.U32(status::kInfo3), tag, TickCount());
    SendStatusAck(*card);
    return Outcome::Applied;
}

void ApplyStatus(CardRecord& card, const ByteView& data) {
    card.lastSeen.store(TickCount(), std::memory_order_relaxed);
    if (card.online.load(std::memory_order_acquire) == 0) {
        SendStatusAck(card);
        std::lock_guard<std::mutex> hold(card.bindingLock);
        card.tag[0] = data.U32(status::kTag);
        card.tag[1] = data.U32(status::kTag + 4);
    }
    card.online.store(1, std::memory_order_release);
    for (int32_t k = 0; k < card.portCount; ++k) {
        card.ports[k].sendStatus.store(data.U32(status::kSendStatus + 4 * k),
                                       std::memory_order_relaxed);
    }
}

// A PortData record: its byte count must fit the record and the receive
// buffer, and its port offset must name a port of the card.
bool TakePortData(CardRecord& card, const ByteView& data, Delivery* delivery) {
    if (data.Size() < portdata::kBytes) {
        return false;
    }
    const int32_t port = data.S16(portdata::kPort);
    const int32_t n = data.S16(portdata::kCount);
    if (n < 0 || n > kReceiveBufferSize || !data.Holds(portdata::kBytes, n) || port < 0 ||
        port >= card.portCount) {
        return false;
    }
    std::memcpy(delivery->buffer, data.At(portdata::kBytes), static_cast<size_t>(n));
    delivery->card = &card;
    delivery->portOffset = port;
    delivery->count = n;
    return true;
}

Outcome ParseDataFrame(CardRecord& card, const ByteView& frame, uint16_t records,
                       Delivery* delivery) {
    uint32_t at = kHeaderSize;
    for (uint16_t r = 0; r < records; ++r) {
        // A record past the captured bytes, or with a bad checksum, ends the
        // frame; what earlier records did stays done.
        Record rec;
        if (!TakeRecord(frame, at, &rec)) {
            return Outcome::Refused;
        }
        if (rec.code == kPortData) {
            return TakePortData(card, rec.data, delivery) ? Outcome::Delivered : Outcome::Refused;
        }
        if (rec.code == kCardStatus) {
            if (rec.data.Size() < kCardStatusSize) {
                return Outcome::Refused;
            }
            ApplyStatus(card, rec.data);
        }
        at += kRecordHeadSize + rec.data.Size();
    }
    return Outcome::Applied;
}

Outcome ParseSendStatusFrame(CardRecord& card, const ByteView& frame, uint16_t entries) {
    if (entries == 0) {
        return Outcome::Applied;
    }
    // The list's record head is not checked beyond its code.
    if (!frame.Holds(kHeaderSize, kRecordHeadSize) ||
        frame.U16(kHeaderSize + record::kCode) != kSendStatusList) {
        return Outcome::Refused;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t at = kDataOffset + sendstatus::kEntrySize * i;
        if (!frame.Holds(at, sendstatus::kEntrySize)) {
            return Outcome::Refused;
        }
        const uint32_t port = frame.U32(at + sendstatus::kPort);
        // Entries that name no port of the card are skipped.
        if (port < static_cast<uint32_t>(card.portCount)) {
            card.ports[port].sendStatus.store(frame.U32(at + sendstatus::kStatus),
                                              std::memory_order_relaxed);
        }
    }
    return Outcome::Applied;
}

Outcome Parse(AdapterRecord& adapter, const uint8_t* bytes, uint32_t length, Delivery* delivery) {
    const ByteView frame(bytes, length);
    if (!frame.Holds(0, kHeaderSize) || frame.U16(header::kEtherType) != kEtherTypeWord ||
        frame.U16(header::kMagic) != kMagic ||
        HeaderChecksum(bytes) != frame.U16(header::kChecksum)) {
        return Outcome::Refused;
    }
    CardRecord* card = FindCardByMac(&adapter, frame.At(header::kSrcMac));
    if (card == nullptr) {
        return RegisterFromStatus(adapter, frame);
    }
    const uint16_t kind = frame.U16(header::kFrameKind);
    const uint16_t count = frame.U16(header::kRecordCount);
    if (kind == kDataFrame) {
        return ParseDataFrame(*card, frame, count, delivery);
    }
    if (kind == kSendStatusFrame) {
        return ParseSendStatusFrame(*card, frame, count);
    }
    return Outcome::Refused;
}

} // namespace

void SetTransmit(TransmitFn fn) {
    g_transmit.store(fn != nullptr ? fn : &AdapterTransmit);
}

uint8_t* BuildHeader(AdapterRecord& adapter, CardRecord& card, uint16_t kind) {
    uint8_t* frame = adapter.txFrame;
    std::memcpy(frame + header::kDstMac, card.mac, 6);
    std::memcpy(frame + header::kSrcMac, adapter.mac, 6);
    StoreU16(frame + header::kEtherType, kEtherTypeWord);
    StoreU16(frame + header::kMagic, kMagic);
    StoreU16(frame + header::kSequence, static_cast<uint16_t>(card.sequence));
    ++card.sequence;
    StoreU16(frame + header::kFrameKind, kind);
    StoreU16(frame + header::kRecordCount, 1);
    StoreU16(frame + header::kChecksum, HeaderChecksum(frame));
    return frame;
}

int PutRecord(uint8_t* frame, uint16_t code, const uint8_t* data, int length) {
    uint8_t* head = frame + kHeaderSize;
    const int copied = length > 0 ? length : 0;
    StoreU16(head + record::kCode, code);
    StoreU16(head + record::kDataLength, static_cast<uint16_t>(copied));
    StoreU16(head + record::kDataChecksum, 0);
    if (copied > 0) {
        std::memcpy(frame + kDataOffset, data, static_cast<size_t>(copied));
    }
    const int words = (copied + 1) / 2;
    const int end = kDataOffset + 2 * words;
    // The pad byte of an odd record and the bytes up to the 60-byte minimum
    // go on the wire: zero them so no earlier frame's bytes leak out.
    const int padEnd = end > kMinFrame ? end : kMinFrame;
    std::memset(frame + kDataOffset + copied, 0,
                static_cast<size_t>(padEnd - kDataOffset - copied));
    if (copied > 0) {
        // Outgoing records sum the pad byte of an odd length too.
        StoreU16(head + record::kDataChecksum,
                 SumWords(frame + kDataOffset, static_cast<size_t>(words)));
    }
    return end;
}

int SendFrame(AdapterRecord& adapter, int length) {
    const int sent = length > kMinFrame ? length : kMinFrame;
    return g_transmit.load()(&adapter, adapter.txFrame, sent) == 0 ? LINNET_OK : LINNET_NOT_SENT;
}

void SendStatusAck(CardRecord& card) {
    AdapterRecord& adapter = *card.adapter;
    std::lock_guard<std::mutex> hold(adapter.txMutex);
    uint8_t* frame = BuildHeader(adapter, card, kCommandFrame);
    SendFrame(adapter, PutRecord(frame, kStatusAck, nullptr, 0));
}

bool ParseFrame(AdapterRecord& adapter, const uint8_t* bytes, uint32_t length, Delivery* delivery) {
    adapter.framesReceived.fetch_add(1, std::memory_order_relaxed);
    const Outcome outcome = Parse(adapter, bytes, length, delivery);
    if (outcome == Outcome::Refused) {
        adapter.framesRefused.fetch_add(1, std::memory_order_relaxed);
    }
    return outcome == Outcome::Delivered;
}

void Deliver(const Delivery& delivery) {
    PortRecord& port = delivery.card->ports[delivery.portOffset];
    PortCallback callback;
    uint32_t userData;
    {
        std::lock_guard<std::mutex> hold(delivery.card->bindingLock);
        callback = port.callback;
        userData = port.userData;
    }
    // No lock is held during the call: the callback may call the library.
    if (callback != nullptr) {
        callback(userData, delivery.buffer, delivery.count);
    }
}

} // namespace linnet
