// SPDX-License-Identifier: MIT
// The library's records of adapters, cards and ports, and the global port
// numbering. Cards are only ever appended and are freed only at unload, so
// lookups walk the lists without a lock.
#pragma once

#include "adapter_lock.h"
#include "linnet.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace linnet {

inline constexpr int kCardPortSlots = 16;
inline constexpr int kAnnouncedPorts = 6;
inline constexpr int kTxFrameSize = 2048;

struct PortRecord {
    uint32_t baud = 0;
    int32_t stopBits = 0;
    int32_t dataBits = 0;
    int32_t parity = 0;
    uint32_t interval = 0;
    std::atomic<uint32_t> sendStatus{0};
    // callback and userData are only read or written together under the
    // card's bindingLock, so a callback never meets another call's user value.
    PortCallback callback = nullptr;
    uint32_t userData = 0;
};

struct AdapterRecord;

struct CardRecord {
    std::atomic<uint32_t> lastSeen{0};
    PortRecord ports[kCardPortSlots];
    int32_t portCount = 0;
    uint32_t info1 = 0;
    uint32_t info2 = 0;
    uint32_t info3 = 0;
    // Changed only while the adapter's transmit buffer is held.
    uint32_t sequence = 0;
    std::atomic<uint32_t> online{0};
    int32_t firstPort = 0;
    uint32_t tag[2] = {0, 0}; // under bindingLock
    uint8_t mac[6] = {};
    std::atomic<CardRecord*> next{nullptr};
    AdapterRecord* adapter = nullptr;
    std::mutex bindingLock;
};

struct AdapterRecord {
    uint32_t opened = 0;
    std::atomic<CardRecord*> cards{nullptr};
    pcap_t* capture = nullptr;
    pthread_t receiveThread{};
    // The adapter lock (adapter_lock.h): the threads of this process queue
    // on `turn`, the one whose turn it is takes `lockFile` against other
    // processes. txMutex alone guards txFrame, for the status acknowledgement
    // of the receive thread, which must not wait for other processes.
    TurnQueue turn;
    LockFile lockFile;
    // What lockFile is keyed by (set by NameAdapterLock).
    AdapterLockKey lockKey;
    std::mutex txMutex;
    int stopEvent = -1; // eventfd that wakes and ends the receive thread
    std::atomic<uint32_t> receiveEnded{0};
    // False in a child of fork until it starts a receive thread of its own.
    bool receiveRunning = false;
    int captureFd = -1;
    // Frames go out through a packet socket of their own that receives
    // nothing: the capture's socket has the receive thread asleep on it, and
    // every frame sent through it would walk that sleeper's wait queue when
    // the kernel frees the frame. -1: sent through the capture instead.
    int transmitFd = -1;
    // Counters of the extension: frames the parser was handed and refused,
    // and the kernel's drops, widened from libpcap's 32-bit count
    // (statsMutex guards the two drop fields and the pcap_stats call).
    std::atomic<uint64_t> framesReceived{0};
    std::atomic<uint64_t> framesRefused{0};
    uint64_t kernelDropped = 0;
    uint32_t pcapDropSeen = 0;
    std::mutex statsMutex;
    // The adapter's own address, written under txMutex (frames carry it).
    uint8_t mac[6] = {};
    uint8_t txFrame[kTxFrameSize] = {};
    int32_t index = 0;
    // The record is kept when its interface goes and is opened again when an
    // interface of the same name comes back, so callers that hold a card's
    // adapter never see it freed. The name, and the kernel's index of the
    // interface it names (set at load and at each opening; 0 when unknown),
    // are written by the thread that opens and closes adapters, under the
    // adapters' state lock (adapters.h).
    char deviceName[IFNAMSIZ] = {};
    int ifIndex = 0;
    // How many times the adapter has been opened (the extension shows it).
    uint32_t openCount = 0;

    AdapterRecord() = default;
    AdapterRecord(const AdapterRecord&) = delete;
    AdapterRecord& operator=(const AdapterRecord&) = delete;
};

// The adapter records, by index. Records never move and are freed only at
// unload; adapters that appear after load are appended (AddAdapter), so a
// walk reads the count once and every record below it is complete.
inline constexpr int32_t kMaxAdapters = 65536;
class AdapterTable {
public:
    AdapterRecord& operator[](int32_t index) const {
        return *m_records[index].load(std::memory_order_acquire);
    }

private:
    friend AdapterRecord* AddAdapter();
    friend void FreeRegistry();
    std::atomic<AdapterRecord*> m_records[kMaxAdapters];
};
extern AdapterTable g_adapters;
extern std::atomic<int32_t> g_adapterCount;
extern std::atomic<int32_t> g_portTotal;

struct PortSettings {
    uint32_t baud;
    int32_t stopBits;
    int32_t dataBits;
    int32_t parity;
    uint32_t interval;
};

// Creates `count` zero-filled adapter records (no capture, no threads) and
// resets the port numbering. Load uses it; tests use it to build a registry.
void CreateAdapterTable(int32_t count);
// Appends one zero-filled record and publishes it; null when the table is
// full. Only one thread at a time adds records.
AdapterRecord* AddAdapter();
// Frees every card and the adapter table. No thread may still use them.
void FreeRegistry();

// N must lie in 0..kAnnouncedPorts (the parser checks it).
CardRecord* RegisterCard(AdapterRecord* adapter, const uint8_t mac[6], int32_t portCount,
                         const PortSettings* settings, uint32_t info1, uint32_t info2,
                         uint32_t info3, const uint32_t tag[2], uint32_t now);

// Constant time: an index from global port number to card.
CardRecord* FindCardByPort(int32_t port);
// The card that holds the port, online or not.
CardRecord* FindRegisteredCardByPort(int32_t port);
inline constexpr int32_t kPortChunkSize = 1024;
inline constexpr int32_t kPortChunks = 4096;
AdapterRecord* FindAdapterByPort(int32_t port);
// The card of `adapter` with this MAC, online or not.
CardRecord* FindCardByMac(AdapterRecord* adapter, const uint8_t mac[6]);

// Visits the cards in the fixed order (adapters by index, cards by
// registration) until `stop` returns true; returns that card, or null.
template <typename Stop> CardRecord* FindCard(Stop stop) {
    const int32_t count = g_adapterCount.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        for (CardRecord* c = g_adapters[i].cards.load(std::memory_order_acquire); c != nullptr;
             c = c->next.load(std::memory_order_acquire)) {
            if (stop(*c)) {
                return c;
            }
        }
    }
    return nullptr;
}

// The same, over the online cards only.
template <typename Stop> CardRecord* FindOnlineCard(Stop stop) {
    return FindCard(
        [&](CardRecord& c) { return c.online.load(std::memory_order_acquire) != 0 && stop(c); });
}

// The n-th online card in the fixed order; null when there is none.
CardRecord* NthOnlineCard(int32_t n);

// One watchdog pass: cards silent for more than 2000 ms go offline. The
// difference is taken as signed 32 bits, so a wrapping tick does no harm and
// a lastSeen written just after the pass read the tick is not old. Answers
// the milliseconds until the next online card would go offline (at least 1),
// or kNoCardDue when no card is online.
uint32_t MarkSilentCards(uint32_t now);
inline constexpr uint32_t kNoCardDue = UINT32_MAX;
inline constexpr uint32_t kOfflineAfterMs = 2000;

// Millisecond tick from CLOCK_MONOTONIC, wrapping at 32 bits.
uint32_t TickCount();

} // namespace linnet
