// SPDX-License-Identifier: MIT
// Feeds arbitrary frames to the receive parser over a small registry: two
// adapters, a known 4-port card on the first. Input byte 0 picks the adapter,
// the rest is the captured frame. ASan and UBSan catch any read outside the
// capture or write outside the receive buffer or a port table.
#include "frame.h"
#include "registry.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int Discard(linnet::AdapterRecord*, const uint8_t*, int length) {
    return length >= 60 && length <= linnet::kTxFrameSize ? 0 : -1;
}

void Sink(uint32_t, const uint8_t* data, int32_t count) {
    volatile uint8_t last = count > 0 ? data[count - 1] : 0;
    (void)last;
}

void KnownCard() {
    std::vector<uint8_t> f(208, 0);
    const uint8_t mac[6] = {0x02, 0xCA, 0xDD, 0x15, 0x00, 0x00};
    std::memcpy(f.data() + 6, mac, 6);
    f[12] = 0xA5;
    f[13] = 0x5A;
    f[14] = 0x34;
    f[15] = 0x12;
    f[20] = 1;
    uint32_t sum = 0;
    for (int i = 0; i < 30; i += 2) {
        sum += static_cast<uint32_t>(f[i] | (f[i + 1] << 8));
    }
    f[30] = static_cast<uint8_t>(sum);
    f[31] = static_cast<uint8_t>(sum >> 8);
    f[34] = 168;
    f[40] = 4; // N
    f[38] = 4;
    uint8_t rx[linnet::kReceiveBufferSize];
    linnet::Delivery d;
    d.buffer = rx;
    linnet::ParseFrame(linnet::g_adapters[0], f.data(), static_cast<uint32_t>(f.size()), &d);
    linnet::CardRecord* card = linnet::g_adapters[0].cards.load();
    if (card != nullptr) {
        for (auto& port : card->ports) {
            port.callback = &Sink;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    linnet::SetTransmit(&Discard);
    linnet::CreateAdapterTable(2);
    KnownCard();
    // Copy into a buffer of exactly the captured size so any overread is caught.
    std::vector<uint8_t> frame(data + 1, data + size);
    uint8_t rx[linnet::kReceiveBufferSize];
    linnet::Delivery d;
    d.buffer = rx;
    linnet::AdapterRecord& adapter = linnet::g_adapters[data[0] & 1];
    if (linnet::ParseFrame(adapter, frame.data(), static_cast<uint32_t>(frame.size()), &d)) {
        linnet::Deliver(d);
    }
    linnet::FreeRegistry();
    return 0;
}
