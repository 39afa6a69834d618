// SPDX-License-Identifier: MIT
// A session of the card link library rather than one frame: frames on two
// adapters, watchdog passes and calls, in the order the input gives, over
// one registry that lives for the whole input. Cards register, go offline,
// come back, change their send status, deliver port data; every delivery is
// checked against the port it names and the callback's user value.
//
// Input: steps of u8 op, u16 length (little-endian), length bytes.
//   op % 4 == 0 or 1: the bytes are a frame captured on adapter op % 2
//   op % 4 == 2: a watchdog pass; every card silent for over 2 s goes offline
//   op % 4 == 3: calls: Send, SetPort and SetCallback on port bytes[0], with
//                the rest of the bytes as Send's data
#include "frame.h"
#include "linnet.h"
#include "registry.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int32_t g_expectedPort = -1;

void Check(uint32_t userData, const uint8_t* data, int32_t count) {
    // The user value is the port number it was set for.
    if (static_cast<int32_t>(userData) != g_expectedPort || count < 0 ||
        count > linnet::kReceiveBufferSize) {
        __builtin_trap();
    }
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < count; ++i) {
        sink = static_cast<uint8_t>(sink + data[i]);
    }
}

uint16_t Sum(const uint8_t* p, int words) {
    uint32_t s = 0;
    for (int i = 0; i < words; ++i) {
        s += static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    return static_cast<uint16_t>(s);
}

// Every frame the library sends has a valid header and record checksum.
int CheckSent(linnet::AdapterRecord*, const uint8_t* f, int length) {
    if (length < linnet::kMinFrame || length > linnet::kTxFrameSize ||
        Sum(f, 15) != static_cast<uint16_t>(f[30] | (f[31] << 8))) {
        __builtin_trap();
    }
    const int dataLength = f[34] | (f[35] << 8);
    if (40 + 2 * ((dataLength + 1) / 2) > length ||
        Sum(f + 40, (dataLength + 1) / 2) != static_cast<uint16_t>(f[38] | (f[39] << 8))) {
        __builtin_trap();
    }
    return 0;
}

// Port blocks never overlap and never pass the global count.
void CheckRegistry() {
    const int32_t total = linnet::g_portTotal.load();
    int32_t counted = 0;
    for (int a = 0; a < 2; ++a) {
        for (linnet::CardRecord* c = linnet::g_adapters[a].cards.load(); c != nullptr;
             c = c->next.load()) {
            if (c->portCount < 0 || c->portCount > linnet::kAnnouncedPorts || c->firstPort < 0 ||
                c->firstPort + c->portCount > total) {
                __builtin_trap();
            }
            counted += c->portCount;
        }
    }
    if (counted != total) {
        __builtin_trap();
    }
}

void BindEveryPort() {
    for (int32_t port = 0; port < linnet::g_portTotal.load(); ++port) {
        SetCallback(port, &Check, static_cast<uint32_t>(port));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    linnet::SetTransmit(&CheckSent);
    linnet::CreateAdapterTable(2);
    uint8_t rx[linnet::kReceiveBufferSize];
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t op = data[at];
        const size_t n = std::min<size_t>(size - at - 3, data[at + 1] | (data[at + 2] << 8));
        // A copy of exactly the step's size, so any overread is caught.
        const std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + n);
        at += 3 + n;
        switch (op % 4) {
        case 0:
        case 1: {
            linnet::Delivery d;
            d.buffer = rx;
            if (linnet::ParseFrame(linnet::g_adapters[op % 2], bytes.data(),
                                   static_cast<uint32_t>(bytes.size()), &d)) {
                if (d.card == nullptr || d.portOffset < 0 || d.portOffset >= d.card->portCount ||
                    d.count < 0 || d.count > linnet::kReceiveBufferSize) {
                    __builtin_trap();
                }
                g_expectedPort = d.card->firstPort + d.portOffset;
                linnet::Deliver(d);
            }
            BindEveryPort();
            CheckRegistry();
            break;
        }
        case 2:
            linnet::MarkSilentCards(linnet::TickCount() + linnet::kOfflineAfterMs + 1);
            break;
        default: {
            const int32_t port = bytes.empty() ? 0 : static_cast<int8_t>(bytes[0]);
            const uint8_t* payload = bytes.size() > 1 ? bytes.data() + 1 : nullptr;
            const int r = Send(port, payload, static_cast<int32_t>(bytes.size()) - 1);
            if (r != 0 && r != 1 && r != 3) {
                __builtin_trap();
            }
            SetPort(port, 115200, 0, 8, 1);
            GetSendStatus(port);
            uint32_t tag[2];
            GetCardInfo(port, nullptr, nullptr, nullptr, tag);
            break;
        }
        }
    }
    GetCardNum();
    GetPortNum();
    linnet::FreeRegistry();
    return 0;
}
