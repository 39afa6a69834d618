// SPDX-License-Identifier: MIT
// The 13 exported calls and the extension. Calls that send a frame hold the
// adapter lock from before the frame is built until it has been handed over.
#include "adapter_lock.h"
#include "adapters.h"
#include "bytes.h"
#include "frame.h"
#include "lifecycle.h"
#include "registry.h"

#include "linnet.h"

#include <cstring>

namespace {

using namespace linnet;

constexpr uint32_t kMaxSend = 1024;
constexpr uint32_t kMaxMode = 2;
constexpr uint16_t kMaxParity = 2;

int32_t PortOffset(const CardRecord& card, int32_t port) {
    return port - card.firstPort;
}

// Builds and sends one command record under the adapter lock. The card must
// still be online once the lock is held.
template <typename Store>
int32_t SendCommand(int32_t port, uint16_t kind, uint16_t code, const uint8_t* data, int length,
                    Store store) {
    // The card is looked up again here, even where the caller already found it, so every sending
    // call works on the same pointer that it locks and checks.
    CardRecord* card = FindCardByPort(port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    AdapterLockGuard lock(*card->adapter);
    // The adapter lock can fail to be taken. No frame is built then, so the shared txFrame is
    // never written without the lock.
    if (!lock.Held()) {
        return LINNET_NOT_SENT;
    }
    // The card may have gone offline while this thread waited for the lock, so online is read
    // again with the lock held before any bytes are written.
    if (card->online.load(std::memory_order_acquire) == 0) {
        return LINNET_NO_CARD;
    }
    uint8_t* frame = BuildHeader(*card->adapter, *card, kind);
    const int length2 = PutRecord(frame, code, data, length);
    // The cached settings are stored before the frame is handed over, still under the lock. They
    // are therefore kept even when SendFrame answers LINNET_NOT_SENT.
    store(*card);
    return SendFrame(*card->adapter, length2);
}

void NoStore(CardRecord&) {}

// The card that holds `port`, once the call has entered the library; null
// when the library is not open or no online card has the port.
CardRecord* CardForCall(CallScope& call, int32_t port) {
    // The CallScope must be open before any registry lookup. A closed library and an unknown port
    // both give null, which callers report as LINNET_NO_CARD.
    return call.Open() ? FindCardByPort(port) : nullptr;
}

// The commands whose record is a port offset and one 32-bit value.
template <typename Store>
int32_t SendPortWord(int32_t port, uint16_t code, int32_t offset, uint32_t value, Store store) {
    // The record is the port offset and the value, each 32-bit little-endian, at the portword
    // offsets.
    uint8_t data[portword::kSize];
    StoreU32(data + portword::kPort, static_cast<uint32_t>(offset));
    StoreU32(data + portword::kValue, value);
    return SendCommand(port, kCommandFrame, code, data, sizeof data, store);
}

} // namespace

extern "C" {

int32_t SetMode(int32_t port, int32_t mode) {
    CallScope call;
    CardRecord* card = CardForCall(call, port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    // The cast to unsigned turns a negative mode into a large value, so -1 is refused along with
    // anything above 2.
    if (static_cast<uint32_t>(mode) > kMaxMode) {
        return LINNET_BAD_ARGUMENT;
    }
    return SendPortWord(port, kPortMode, PortOffset(*card, port), static_cast<uint32_t>(mode),
                        NoStore);
}

int32_t SetPort(int32_t port, int32_t baud, int32_t parity, int32_t dataBits, int32_t stopBits) {
    CallScope call;
    CardRecord* card = CardForCall(call, port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    const auto parity16 = static_cast<uint16_t>(parity);
    const auto dataBits16 = static_cast<uint16_t>(dataBits);
    const auto stopBits16 = static_cast<uint16_t>(stopBits);
    // Only parity 0 to 2, 1 or 2 stop bits, 8 data bits and a baud from 1 to LINNET_MAX_BAUD are
    // accepted. The checks apply to the 16-bit values that are sent and cached.
    if (parity16 > kMaxParity || (stopBits16 != 1 && stopBits16 != 2) || dataBits16 != 8 ||
        baud < 1 || baud > LINNET_MAX_BAUD) {
        return LINNET_BAD_ARGUMENT;
    }
    const int32_t offset = PortOffset(*card, port);
    uint8_t data[portconfig::kSize];
    StoreU16(data + portconfig::kPort, static_cast<uint16_t>(offset));
    StoreU16(data + portconfig::kStopBits, stopBits16);
    StoreU16(data + portconfig::kDataBits, dataBits16);
    StoreU16(data + portconfig::kParity, parity16);
    StoreU32(data + portconfig::kBaud, static_cast<uint32_t>(baud));
    // The lambda runs inside SendCommand under the adapter lock. It caches what was sent in the
    // port's record, using the offset computed above.
    return SendCommand(port, kCommandFrame, kPortConfig, data, sizeof data, [&](CardRecord& c) {
        PortRecord& record = c.ports[offset];
        record.baud = static_cast<uint32_t>(baud);
        record.stopBits = stopBits16;
        record.dataBits = dataBits16;
        record.parity = parity16;
    });
}

int32_t Send(int32_t port, const uint8_t* bytes, int32_t count) {
    CallScope call;
    if (!call.Open()) {
        return LINNET_NO_CARD;
    }
    // The unsigned cast refuses negative counts as well as those above kMaxSend. That bound keeps
    // the memcpy inside the stack buffer below.
    if (bytes == nullptr || static_cast<uint32_t>(count) > kMaxSend) {
        return LINNET_BAD_ARGUMENT;
    }
    CardRecord* card = FindCardByPort(port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    // A zero-length send succeeds without building a frame and leaves sendStatus untouched.
    if (count == 0) {
        return LINNET_OK;
    }
    const int32_t offset = PortOffset(*card, port);
    PortRecord& record = card->ports[offset];
    AdapterLockGuard lock(*card->adapter);
    if (!lock.Held()) {
        // Only a lock failure marks the port LINNET_STATUS_NOT_SENT. A card found offline under
        // the lock answers LINNET_NO_CARD and keeps its previous status.
        record.sendStatus.store(LINNET_STATUS_NOT_SENT, std::memory_order_relaxed);
        return LINNET_NOT_SENT;
    }
    if (card->online.load(std::memory_order_acquire) == 0) {
        return LINNET_NO_CARD;
    }
    uint8_t data[portdata::kBytes + kMaxSend];
    StoreU16(data + portdata::kPort, static_cast<uint16_t>(offset));
    StoreU16(data + portdata::kCount, static_cast<uint16_t>(count));
    std::memcpy(data + portdata::kBytes, bytes, static_cast<size_t>(count));
    uint8_t* frame = BuildHeader(*card->adapter, *card, kDataFrame);
    // The record carries the offset and count words followed by the bytes. For example, 5 bytes
    // give portdata::kBytes + 5, and PutRecord pads the odd byte.
    const int end = PutRecord(frame, kPortSend, data, portdata::kBytes + count);
    const int result = SendFrame(*card->adapter, end);
    // This status only says whether the frame was handed over. Status and send-status frames from
    // the card later overwrite it with the value the card reports.
    record.sendStatus.store(result == LINNET_OK ? LINNET_STATUS_SENT : LINNET_STATUS_NOT_SENT,
                            std::memory_order_relaxed);
    return result;
}

int32_t GetSendStatus(int32_t port) {
    CallScope call;
    CardRecord* card = CardForCall(call, port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    return static_cast<int32_t>(
        card->ports[PortOffset(*card, port)].sendStatus.load(std::memory_order_relaxed));
}

int32_t SetCallback(int32_t port, PortCallback callback, uint32_t userData) {
    CallScope call;
    CardRecord* card = CardForCall(call, port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    // WatchForExit is requested only when a callback is installed. Clearing a callback does not
    // request it.
    if (callback != nullptr) {
        WatchForExit();
    }
    PortRecord& record = card->ports[PortOffset(*card, port)];
    // Deliver copies callback and userData under this same lock, so a receive thread never pairs
    // the new callback with the old userData.
    std::lock_guard<std::mutex> hold(card->bindingLock);
    record.callback = callback;
    record.userData = userData;
    return LINNET_OK;
}

int32_t SetInterval(int32_t port, int32_t interval) {
    CallScope call;
    if (!call.Open()) {
        return LINNET_NO_CARD;
    }
    // The interval is checked before the card lookup, so a non-positive interval gives
    // LINNET_BAD_ARGUMENT even for an unknown port.
    if (interval <= 0) {
        return LINNET_BAD_ARGUMENT;
    }
    CardRecord* card = FindCardByPort(port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    const int32_t offset = PortOffset(*card, port);
    return SendPortWord(
        port, kPortInterval, offset, static_cast<uint32_t>(interval),
        [&](CardRecord& c) { c.ports[offset].interval = static_cast<uint32_t>(interval); });
}

int32_t GetCardInfo(int32_t port, uint32_t* info1, uint32_t* info2, uint32_t* info3,
                    uint32_t* tag) {
    CallScope call;
    CardRecord* card = CardForCall(call, port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    // Each output pointer is optional. The info words are copied without a lock, while the tag is
    // read under bindingLock because ApplyStatus rewrites it when the card comes back online.
    if (info1 != nullptr) {
        *info1 = card->info1;
    }
    if (info2 != nullptr) {
        *info2 = card->info2;
    }
    if (info3 != nullptr) {
        *info3 = card->info3;
    }
    if (tag != nullptr) {
        std::lock_guard<std::mutex> hold(card->bindingLock);
        tag[0] = card->tag[0];
        tag[1] = card->tag[1];
    }
    return LINNET_OK;
}

int32_t QOR_WR(int32_t port, int32_t code, const uint8_t* bytes, int32_t count) {
    CallScope call;
    if (!call.Open()) {
        return LINNET_NO_CARD;
    }
    // The transmit buffer holds kMaxTxData bytes behind the record head; a
    // longer or negative count is refused rather than copied.
    if (bytes == nullptr || count <= 0 || count > kMaxTxData) {
        return LINNET_BAD_ARGUMENT;
    }
    return SendCommand(port, kCommandFrame, static_cast<uint16_t>(code), bytes, count, NoStore);
}

int32_t GetPortNum(void) {
    CallScope call;
    if (!call.Open()) {
        return 0;
    }
    int32_t total = 0;
    // A visitor that always returns false makes FindOnlineCard visit every online card, so total
    // ends as the sum of their port counts.
    FindOnlineCard([&total](const CardRecord& c) {
        total += c.portCount;
        return false;
    });
    return total;
}

int32_t GetPortFromIndex(int32_t index) {
    CallScope call;
    if (!call.Open()) {
        return -1;
    }
    if (index < 0) {
        return -1;
    }
    int32_t passed = 0;
    // For example, online cards with 4 and 8 ports and index 6: the first card gives 6 < 4 fails
    // and passed becomes 4; the second gives 6 < 12 and stops, answering its firstPort + 2.
    CardRecord* card = FindOnlineCard([&](const CardRecord& c) {
        if (index < passed + c.portCount) {
            return true;
        }
        passed += c.portCount;
        return false;
    });
    return card != nullptr ? card->firstPort + (index - passed) : -1;
}

int32_t GetCardNum(void) {
    CallScope call;
    if (!call.Open()) {
        return 0;
    }
    int32_t count = 0;
    FindOnlineCard([&count](const CardRecord&) {
        ++count;
        return false;
    });
    return count;
}

int32_t GetPortNum4Card(int32_t cardIndex) {
    CallScope call;
    if (!call.Open()) {
        return 0;
    }
    CardRecord* card = NthOnlineCard(cardIndex);
    return card != nullptr ? card->portCount : 0;
}

int32_t GetPort4Card(int32_t cardIndex, int32_t portIndex) {
    CallScope call;
    if (!call.Open()) {
        return -1;
    }
    CardRecord* card = NthOnlineCard(cardIndex);
    // portIndex is bounded by the card's own port count, and a negative index answers -1 just as
    // an unknown card does.
    if (card == nullptr || portIndex < 0 || portIndex >= card->portCount) {
        return -1;
    }
    return card->firstPort + portIndex;
}

int32_t LinnetGetCardMac(int32_t port, uint8_t mac[6]) {
    CallScope call;
    if (!call.Open()) {
        return LINNET_NO_CARD;
    }
    if (mac == nullptr) {
        return LINNET_BAD_ARGUMENT;
    }
    const CardRecord* card = FindRegisteredCardByPort(port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    std::memcpy(mac, card->mac, 6);
    return LINNET_OK;
}

int32_t LinnetGetAdapterStats(int32_t port, LinnetAdapterStats* stats) {
    CallScope call;
    if (!call.Open()) {
        return LINNET_NO_CARD;
    }
    if (stats == nullptr) {
        return LINNET_BAD_ARGUMENT;
    }
    const CardRecord* card = FindRegisteredCardByPort(port);
    if (card == nullptr) {
        return LINNET_NO_CARD;
    }
    AdapterRecord& adapter = *card->adapter;
    // framesReceived counts every frame given to ParseFrame and framesRefused those it refused.
    // The kernel drop count comes from the adapter's capture.
    stats->framesReceived = adapter.framesReceived.load(std::memory_order_relaxed);
    stats->kernelDropped = KernelDropped(adapter);
    stats->framesRefused = adapter.framesRefused.load(std::memory_order_relaxed);
    return LINNET_OK;
}

int32_t LinnetGetAdapterCount(void) {
    CallScope call;
    return call.Open() ? g_adapterCount.load(std::memory_order_acquire) : 0;
}

int32_t LinnetGetAdapterInfo(int32_t index, LinnetAdapterInfo* info) {
    CallScope call;
    // Every failure answers LINNET_BAD_ARGUMENT here, including a library that is not open, where
    // the other calls answer LINNET_NO_CARD.
    if (!call.Open() || info == nullptr || !DescribeAdapter(index, info)) {
        return LINNET_BAD_ARGUMENT;
    }
    return LINNET_OK;
}

} // extern "C"
