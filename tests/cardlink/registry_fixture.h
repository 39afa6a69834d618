// SPDX-License-Identifier: MIT
// A registry of two adapters without captures, whose sent frames are kept.
#pragma once

#include "frame.h"
#include "frames.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <mutex>

namespace cardlinktest {

inline const Mac kCardA = {0x02, 0xCA, 0xDD, 0x15, 0x00, 0x00};
inline const Mac kCardB = {0x02, 0xCA, 0xDD, 0x15, 0x00, 0x01};
inline const Mac kCardC = {0x02, 0xCA, 0xDD, 0x15, 0x00, 0x02};

class RegistryTest : public ::testing::Test {
protected:
    // Each adapter gets its own MAC, 02:00:00:00:00:01 and 02:00:00:00:00:02. Transmitted and
    // Refuse are statics that outlive a test, so they are reset here before Capture becomes the
    // transmit hook.
    void SetUp() override {
        linnet::CreateAdapterTable(2);
        for (int i = 0; i < 2; ++i) {
            uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
            std::copy(mac, mac + 6, linnet::g_adapters[i].mac);
        }
        Transmitted().clear();
        Refuse() = false;
        linnet::SetTransmit(&Capture);
    }
    void TearDown() override {
        // The hook is removed before the registry is freed, the reverse of SetUp.
        linnet::SetTransmit(nullptr);
        linnet::FreeRegistry();
    }

    static std::vector<Bytes>& Transmitted() {
        static std::vector<Bytes> sent;
        return sent;
    }
    static bool& Refuse() {
        static bool refuse = false;
        return refuse;
    }
    // Senders and the parser may call this from several threads at once, so the mutex guards the
    // shared vector. Every frame is kept even when Refuse makes it answer -1.
    static int Capture(linnet::AdapterRecord*, const uint8_t* frame, int length) {
        static std::mutex m;
        std::lock_guard<std::mutex> hold(m);
        Transmitted().emplace_back(frame, frame + length);
        return Refuse() ? -1 : 0;
    }

    // Parses f as if adapter `adapter` had captured it; answers the delivery.
    bool Feed(int adapter, const Bytes& f, linnet::Delivery* out = nullptr) {
        linnet::Delivery local;
        linnet::Delivery* d = out != nullptr ? out : &local;
        // The delivery always writes into m_rx, even when the caller passes its own out.
        d->buffer = m_rx;
        return linnet::ParseFrame(linnet::g_adapters[adapter], f.data(),
                                  static_cast<uint32_t>(f.size()), d);
    }

    linnet::CardRecord* Announce(int adapter, const Mac& mac, int32_t ports,
                                 StatusFields s = StatusFields()) {
        s.ports = ports;
        Feed(adapter, StatusFrame(mac, s));
        // This answers null when parsing registered no card, as for a status announcing seven
        // ports.
        return linnet::FindCardByMac(&linnet::g_adapters[adapter], mac.data());
    }

    uint8_t m_rx[linnet::kReceiveBufferSize] = {};
};

} // namespace cardlinktest
