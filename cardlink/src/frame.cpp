#include "frame.h"

#include "bytes.h"

#include <cstring>

namespace linnet {

namespace {

int PcapTransmit(AdapterRecord* adapter, const uint8_t* frame, int length) {
    if (adapter->capture == nullptr) {
        return -1;
    }
    return pcap_sendpacket(adapter->capture, frame, length);
}

std::atomic<TransmitFn> g_transmit{&PcapTransmit};

uint16_t HeaderChecksum(const uint8_t* frame) {
    return SumWords(frame, 15);
}

// A card with more ports than the announcement can describe cannot be served.
bool ValidPortCount(int32_t n) {
    return n >= 0 && n <= kAnnouncedPorts;
}

void RegisterFromStatus(AdapterRecord& adapter, const uint8_t* frame, uint32_t length) {
    // Only the first record counts, and it must lie wholly in the captured bytes.
    if (length < static_cast<uint32_t>(kDataOffset)) {
        return;
    }
    const uint8_t* head = frame + kHeaderSize;
    const uint16_t dataLength = LoadU16(head + 2);
    if (kDataOffset + static_cast<uint32_t>(dataLength) > length) {
        return;
    }
    const uint8_t* data = frame + kDataOffset;
    if (SumWords(data, dataLength / 2) != LoadU16(head + 6) || LoadU16(head) != kCardStatus ||
        dataLength < kCardStatusSize) {
        return;
    }
    const auto n = static_cast<int32_t>(LoadU32(data));
    if (!ValidPortCount(n)) {
        return;
    }
    PortSettings settings[kAnnouncedPorts] = {};
    for (int32_t k = 0; k < n; ++k) {
        settings[k].stopBits = LoadU16(data + 28 + 2 * k);
        settings[k].dataBits = LoadU16(data + 40 + 2 * k);
        settings[k].parity = LoadU16(data + 52 + 2 * k);
        settings[k].baud = LoadU32(data + 64 + 4 * k);
        settings[k].interval = LoadU32(data + 88 + 4 * k);
    }
    const uint32_t tag[2] = {LoadU32(data + 160), LoadU32(data + 164)};
    CardRecord* card = RegisterCard(&adapter, frame + 6, n, settings, LoadU32(data + 4),
                                    LoadU32(data + 8), LoadU32(data + 12), tag, TickCount());
    SendStatusAck(*card);
}

void ApplyStatus(CardRecord& card, const uint8_t* data) {
    card.lastSeen.store(TickCount(), std::memory_order_relaxed);
    if (card.online.load(std::memory_order_acquire) == 0) {
        SendStatusAck(card);
        std::lock_guard<std::mutex> hold(card.bindingLock);
        card.tag[0] = LoadU32(data + 160);
        card.tag[1] = LoadU32(data + 164);
    }
    card.online.store(1, std::memory_order_release);
    for (int32_t k = 0; k < card.portCount; ++k) {
        card.ports[k].sendStatus.store(LoadU32(data + 136 + 4 * k), std::memory_order_relaxed);
    }
}

bool ParseDataFrame(CardRecord& card, const uint8_t* frame, uint32_t length, uint16_t records,
                    Delivery* delivery) {
    uint32_t offset = kHeaderSize;
    for (uint16_t r = 0; r < records; ++r) {
        // A record that reaches past the captured bytes ends the frame.
        if (offset + kRecordHeadSize > length) {
            return false;
        }
        const uint8_t* head = frame + offset;
        const uint16_t code = LoadU16(head);
        const uint16_t dataLength = LoadU16(head + 2);
        const uint32_t dataOffset = offset + kRecordHeadSize;
        if (dataOffset + dataLength > length) {
            return false;
        }
        const uint8_t* data = frame + dataOffset;
        if (SumWords(data, dataLength / 2) != LoadU16(head + 6)) {
            return false;
        }
        if (code == kPortData) {
            if (dataLength < 4) {
                return false;
            }
            const int32_t port = LoadS16(data);
            const int32_t n = LoadS16(data + 2);
            // n must fit the record and the receive buffer, and the offset
            // must name a port of this card.
            if (n < 0 || n > kReceiveBufferSize || 4 + n > dataLength || port < 0 ||
                port >= card.portCount) {
                return false;
            }
            std::memcpy(delivery->buffer, data + 4, static_cast<size_t>(n));
            delivery->card = &card;
            delivery->portOffset = port;
            delivery->count = n;
            return true;
        }
        if (code == kCardStatus) {
            if (dataLength < kCardStatusSize) {
                return false;
            }
            ApplyStatus(card, data);
        }
        offset = dataOffset + dataLength;
    }
    return false;
}

void ParseSendStatusFrame(CardRecord& card, const uint8_t* frame, uint32_t length,
                          uint16_t entries) {
    if (length < static_cast<uint32_t>(kDataOffset) ||
        LoadU16(frame + kHeaderSize) != kSendStatusList) {
        return;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t at = kDataOffset + 8 * i;
        if (at + 8 > length) {
            return;
        }
        const uint32_t port = LoadU32(frame + at);
        // Entries that name no port of the card are skipped.
        if (port < static_cast<uint32_t>(card.portCount)) {
            card.ports[port].sendStatus.store(LoadU32(frame + at + 4), std::memory_order_relaxed);
        }
    }
}

} // namespace

void SetTransmit(TransmitFn fn) {
    g_transmit.store(fn != nullptr ? fn : &PcapTransmit);
}

uint8_t* BuildHeader(AdapterRecord& adapter, CardRecord& card, uint16_t kind) {
    uint8_t* frame = adapter.txFrame;
    std::memcpy(frame, card.mac, 6);
    std::memcpy(frame + 6, adapter.mac, 6);
    StoreU16(frame + 12, kEtherTypeWord);
    StoreU16(frame + 14, kMagic);
    StoreU16(frame + 16, static_cast<uint16_t>(card.sequence));
    ++card.sequence;
    StoreU16(frame + 18, kind);
    StoreU16(frame + 20, 1);
    StoreU16(frame + 30, 0);
    StoreU16(frame + 30, HeaderChecksum(frame));
    return frame;
}

int PutRecord(uint8_t* frame, uint16_t code, const uint8_t* data, int length) {
    StoreU16(frame + 32, code);
    StoreU16(frame + 34, static_cast<uint16_t>(length));
    StoreU16(frame + 38, 0);
    if (length <= 0) {
        return kDataOffset;
    }
    std::memcpy(frame + kDataOffset, data, static_cast<size_t>(length));
    const int words = (length + 1) / 2;
    const int end = kDataOffset + 2 * words;
    // The pad byte of an odd record and the bytes up to the 60-byte minimum
    // go on the wire: zero them so no earlier frame's bytes leak out.
    const int padEnd = end > kMinFrame ? end : kMinFrame;
    std::memset(frame + kDataOffset + length, 0,
                static_cast<size_t>(padEnd - kDataOffset - length));
    StoreU16(frame + 38, SumWords(frame + kDataOffset, static_cast<size_t>(words)));
    return end;
}

int SendFrame(AdapterRecord& adapter, int length) {
    const int sent = length > kMinFrame ? length : kMinFrame;
    return g_transmit.load()(&adapter, adapter.txFrame, sent) == 0 ? 0 : 5;
}

void SendStatusAck(CardRecord& card) {
    AdapterRecord& adapter = *card.adapter;
    std::lock_guard<std::mutex> hold(adapter.txMutex);
    uint8_t* frame = BuildHeader(adapter, card, kCommandFrame);
    StoreU16(frame + 32, kStatusAck);
    StoreU16(frame + 34, 0);
    StoreU16(frame + 38, 0);
    std::memset(frame + kDataOffset, 0, kMinFrame - kDataOffset);
    SendFrame(adapter, kMinFrame);
}

bool ParseFrame(AdapterRecord& adapter, const uint8_t* frame, uint32_t length, Delivery* delivery) {
    if (length < static_cast<uint32_t>(kHeaderSize)) {
        return false;
    }
    if (LoadU16(frame + 12) != kEtherTypeWord || LoadU16(frame + 14) != kMagic) {
        return false;
    }
    if (HeaderChecksum(frame) != LoadU16(frame + 30)) {
        return false;
    }
    CardRecord* card = FindCardByMac(&adapter, frame + 6);
    if (card == nullptr) {
        RegisterFromStatus(adapter, frame, length);
        return false;
    }
    const uint16_t kind = LoadU16(frame + 18);
    const uint16_t count = LoadU16(frame + 20);
    if (kind == kDataFrame) {
        return ParseDataFrame(*card, frame, length, count, delivery);
    }
    if (kind == kSendStatusFrame) {
        ParseSendStatusFrame(*card, frame, length, count);
    }
    return false;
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
