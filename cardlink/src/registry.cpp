// SPDX-License-Identifier: MIT
#include "registry.h"

#include <time.h>

#include <cstring>

namespace linnet {

AdapterTable g_adapters;
std::atomic<int32_t> g_adapterCount{0};
std::atomic<int32_t> g_portTotal{0};

namespace {

// Global port -> card, in chunks made as the numbering reaches them. An entry
// is written once, when its card registers, and never cleared before unload.
using PortChunk = std::atomic<CardRecord*>[kPortChunkSize];
std::atomic<PortChunk*> g_portIndex[kPortChunks];

void IndexPorts(CardRecord* card) {
    for (int32_t k = 0; k < card->portCount; ++k) {
        const int32_t port = card->firstPort + k;
        const int32_t chunk = port / kPortChunkSize;
        if (chunk >= kPortChunks) {
            return; // numbers this high are found by the walk
        }
        PortChunk* entries = g_portIndex[chunk].load(std::memory_order_acquire);
        if (entries == nullptr) {
            // Two adapters' receive threads may reach a new chunk at once.
            auto* fresh = new PortChunk[1]();
            if (g_portIndex[chunk].compare_exchange_strong(entries, fresh,
                                                           std::memory_order_acq_rel)) {
                entries = fresh;
            } else {
                delete[] fresh;
            }
        }
        (*entries)[port % kPortChunkSize].store(card, std::memory_order_release);
    }
}

void FreePortIndex() {
    for (auto& chunk : g_portIndex) {
        delete[] chunk.exchange(nullptr);
    }
}

CardRecord* WalkForPort(int32_t port) {
    return FindCard([port](const CardRecord& c) {
        return c.firstPort <= port && port - c.firstPort < c.portCount;
    });
}

} // namespace

void CreateAdapterTable(int32_t count) {
    FreeRegistry();
    for (int32_t i = 0; i < count && i < kMaxAdapters; ++i) {
        AddAdapter();
    }
}

AdapterRecord* AddAdapter() {
    const int32_t index = g_adapterCount.load(std::memory_order_relaxed);
    if (index >= kMaxAdapters) {
        return nullptr;
    }
    auto* adapter = new AdapterRecord;
    adapter->index = index;
    g_adapters.m_records[index].store(adapter, std::memory_order_release);
    g_adapterCount.store(index + 1, std::memory_order_release);
    return adapter;
}

void FreeRegistry() {
    const int32_t count = g_adapterCount.exchange(0);
    for (int32_t i = 0; i < count; ++i) {
        AdapterRecord* adapter = g_adapters.m_records[i].exchange(nullptr);
        // Detach the list first so nothing can reach a record being freed.
        CardRecord* card = adapter->cards.exchange(nullptr);
        while (card != nullptr) {
            CardRecord* next = card->next.load();
            delete card;
            card = next;
        }
        delete adapter;
    }
    g_portTotal.store(0);
    FreePortIndex();
}

CardRecord* RegisterCard(AdapterRecord* adapter, const uint8_t mac[6], int32_t portCount,
                         const PortSettings* settings, uint32_t info1, uint32_t info2,
                         uint32_t info3, const uint32_t tag[2], uint32_t now) {
    auto* card = new CardRecord;
    std::memcpy(card->mac, mac, 6);
    // Receive threads of different adapters may register at once: each takes
    // its own block of numbers in one atomic step.
    card->firstPort = g_portTotal.fetch_add(portCount);
    card->portCount = portCount;
    card->info1 = info1;
    card->info2 = info2;
    card->info3 = info3;
    card->lastSeen.store(now, std::memory_order_relaxed);
    card->online.store(1, std::memory_order_relaxed);
    card->adapter = adapter;
    card->tag[0] = tag[0];
    card->tag[1] = tag[1];
    for (int32_t k = 0; k < portCount; ++k) {
        PortRecord& port = card->ports[k];
        port.baud = settings[k].baud;
        port.stopBits = settings[k].stopBits;
        port.dataBits = settings[k].dataBits;
        port.parity = settings[k].parity;
        port.interval = settings[k].interval;
    }
    // Indexed before it is listed: a caller that counts the card goes on to
    // address its ports at once.
    IndexPorts(card);
    // Only this adapter's receive thread appends to its list; the release
    // store publishes the complete record to the lock-free readers.
    std::atomic<CardRecord*>* link = &adapter->cards;
    for (CardRecord* c = link->load(std::memory_order_acquire); c != nullptr;
         c = link->load(std::memory_order_acquire)) {
        link = &c->next;
    }
    link->store(card, std::memory_order_release);
    return card;
}

CardRecord* FindRegisteredCardByPort(int32_t port) {
    if (port < 0) {
        return nullptr;
    }
    // Port blocks never overlap, so the one card that ever held the number
    // is the only candidate.
    const int32_t chunk = port / kPortChunkSize;
    if (chunk >= kPortChunks) {
        return WalkForPort(port);
    }
    const PortChunk* entries = g_portIndex[chunk].load(std::memory_order_acquire);
    return entries != nullptr ? (*entries)[port % kPortChunkSize].load(std::memory_order_acquire)
                              : nullptr;
}

CardRecord* FindCardByPort(int32_t port) {
    CardRecord* card = FindRegisteredCardByPort(port);
    return card != nullptr && card->online.load(std::memory_order_acquire) != 0 ? card : nullptr;
}

AdapterRecord* FindAdapterByPort(int32_t port) {
    CardRecord* card = FindCardByPort(port);
    return card != nullptr ? card->adapter : nullptr;
}

CardRecord* FindCardByMac(AdapterRecord* adapter, const uint8_t mac[6]) {
    for (CardRecord* c = adapter->cards.load(std::memory_order_acquire); c != nullptr;
         c = c->next.load(std::memory_order_acquire)) {
        if (std::memcmp(c->mac, mac, 6) == 0) {
            return c;
        }
    }
    return nullptr;
}

CardRecord* NthOnlineCard(int32_t n) {
    if (n < 0) {
        return nullptr;
    }
    return FindOnlineCard([&n](const CardRecord&) { return n-- == 0; });
}

uint32_t MarkSilentCards(uint32_t now) {
    uint32_t due = kNoCardDue;
    FindCard([now, &due](CardRecord& c) {
        // Signed: a CardStatus that lands after the pass read the tick
        // leaves lastSeen a little ahead of `now`, which is no silence.
        const int32_t silent =
            static_cast<int32_t>(now - c.lastSeen.load(std::memory_order_relaxed));
        if (silent > static_cast<int32_t>(kOfflineAfterMs)) {
            c.online.store(0, std::memory_order_release);
        } else if (c.online.load(std::memory_order_acquire) != 0) {
            // Wide enough for a lastSeen as far ahead as the tick can be.
            const auto left = static_cast<uint32_t>(static_cast<int64_t>(kOfflineAfterMs) + 1 -
                                                    static_cast<int64_t>(silent));
            due = left < due ? left : due;
        }
        return false;
    });
    return due;
}

uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

} // namespace linnet
