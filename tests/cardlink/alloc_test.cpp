// SPDX-License-Identifier: MIT
// Frames are built and parsed without allocating: only registering a new
// card allocates its record.
#include "registry_fixture.h"

#include "linnet.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacement pair below is malloc/free on both sides; GCC cannot see
// that once gtest's new and delete are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Set only around the measured section, so gtest's and the fixture's own allocations are not
// counted.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

// Every plain new in the process goes through here, and each call adds one while counting is on.
// Size 0 is rounded up to 1 so a successful call always returns a distinct non-null pointer.
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Both deletes free memory that the replacement new got from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace cardlinktest {
namespace {

TEST_F(RegistryTest, NoAllocationPerFrame) {
    // Card A is announced before counting starts, so parsing its frames later finds an existing
    // record.
    ASSERT_NE(Announce(0, kCardA, 4), nullptr);
    StatusFields s;
    const Bytes status = StatusFrame(kCardA, s);
    Bytes data = Header(kCardA, 0, 1);
    AddRecord(data, 4, PortDataRecord(1, Bytes(100, 'd')));
    Bytes sendStatus = Header(kCardA, 2, 1);
    AddRecord(sendStatus, 7, Bytes(8, 1));
    const Bytes newCard = StatusFrame(kCardB, s);
    uint8_t payload[1024] = {};
    // Reserved ahead so that later growth of this vector is not counted.
    Transmitted().reserve(1000);
    linnet::Delivery d;
    d.buffer = m_rx;

    g_counting.store(true);
    for (int i = 0; i < 100; ++i) {
        linnet::ParseFrame(linnet::g_adapters[0], status.data(),
                           static_cast<uint32_t>(status.size()), &d);
        linnet::ParseFrame(linnet::g_adapters[0], data.data(), static_cast<uint32_t>(data.size()),
                           &d);
        linnet::ParseFrame(linnet::g_adapters[0], sendStatus.data(),
                           static_cast<uint32_t>(sendStatus.size()), &d);
    }
    const long parsing = g_allocations.load();
    // This falls inside the counted window, so installing the transmit hook counts toward the
    // sending total.
    linnet::SetTransmit([](linnet::AdapterRecord*, const uint8_t*, int) { return 0; });
    for (int i = 0; i < 100; ++i) {
        Send(1, payload, 1024);
        SetPort(1, 9600, 0, 8, 1);
        QOR_WR(1, 9, payload, 500);
    }
    const long sending = g_allocations.load() - parsing;
    // Card B has not been seen yet, so this one status frame registers it and must allocate
    // exactly once.
    linnet::ParseFrame(linnet::g_adapters[0], newCard.data(), static_cast<uint32_t>(newCard.size()),
                       &d);
    const long registering = g_allocations.load() - parsing - sending;
    g_counting.store(false);

    EXPECT_EQ(parsing, 0);
    EXPECT_EQ(sending, 0);
    EXPECT_EQ(registering, 1) << "the new card's record";
}

} // namespace
} // namespace cardlinktest
