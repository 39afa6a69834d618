// SPDX-License-Identifier: MIT
// What one frame costs the receive thread and a sending caller, next to the
// least any implementation must do with it: copy its bytes once. Parsing and
// building add a checksum walk over the bytes and a short registry walk; the
// ratio to the copy shows at once if a frame ever costs an allocation or a
// second pass. Compare in a release build.
#include "bytes.h"
#include "frame.h"
#include "registry.h"

#include "linnet.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

const uint8_t kCardMac[6] = {0x02, 0xCA, 0xDD, 0x15, 0x00, 0x00};

// Built in a fixed scratch buffer: GCC 12 at -O3 cannot prove a fresh
// vector's data() non-null and would warn on every store.
std::vector<uint8_t> Frame(uint16_t kind, uint16_t code, const std::vector<uint8_t>& data,
                           uint8_t macLast = 0) {
    std::array<uint8_t, 2048> f{};
    const size_t size = 40 + data.size();
    std::memcpy(f.data() + 6, kCardMac, 6);
    f[11] = macLast;
    linnet::StoreU16(f.data() + 12, 0x5AA5);
    linnet::StoreU16(f.data() + 14, 0x1234);
    linnet::StoreU16(f.data() + 18, kind);
    linnet::StoreU16(f.data() + 20, 1);
    linnet::StoreU16(f.data() + 30, linnet::SumWords(f.data(), 15));
    linnet::StoreU16(f.data() + 32, code);
    linnet::StoreU16(f.data() + 34, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), f.begin() + 40);
    linnet::StoreU16(f.data() + 38, linnet::SumWords(f.data() + 40, data.size() / 2));
    return std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(size));
}

std::vector<uint8_t> StatusData(int32_t ports) {
    std::vector<uint8_t> d(168, 0);
    linnet::StoreU32(d.data(), static_cast<uint32_t>(ports));
    return d;
}

std::vector<uint8_t> PortData(uint16_t n) {
    std::vector<uint8_t> d(4 + n, 0x5A);
    linnet::StoreU16(d.data(), 1);
    linnet::StoreU16(d.data() + 2, n);
    return d;
}

int Accept(linnet::AdapterRecord*, const uint8_t* frame, int) {
    benchmark::DoNotOptimize(frame[0]);
    return 0;
}

// A registry with one known 6-port card behind a few silent ones, so the
// MAC walk is not the trivial first match.
struct Registry {
    Registry() {
        linnet::SetTransmit(&Accept);
        linnet::CreateAdapterTable(1);
        uint8_t rx[linnet::kReceiveBufferSize];
        linnet::Delivery d;
        d.buffer = rx;
        for (uint8_t i = 1; i <= 4; ++i) {
            const auto f = Frame(0, 0, StatusData(6), i);
            linnet::ParseFrame(linnet::g_adapters[0], f.data(), static_cast<uint32_t>(f.size()),
                               &d);
        }
        auto f = Frame(0, 0, StatusData(6));
        linnet::ParseFrame(linnet::g_adapters[0], f.data(), static_cast<uint32_t>(f.size()), &d);
    }
    ~Registry() {
        linnet::FreeRegistry();
        linnet::SetTransmit(nullptr);
    }
};

void BM_CopyFrameBaseline(benchmark::State& state) {
    const auto frame = Frame(0, 4, PortData(static_cast<uint16_t>(state.range(0))));
    uint8_t out[2048];
    for (auto _ : state) {
        std::memcpy(out, frame.data(), frame.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_ParsePortData(benchmark::State& state) {
    Registry registry;
    const auto frame = Frame(0, 4, PortData(static_cast<uint16_t>(state.range(0))));
    uint8_t rx[linnet::kReceiveBufferSize];
    linnet::Delivery d;
    d.buffer = rx;
    for (auto _ : state) {
        const bool delivered = linnet::ParseFrame(linnet::g_adapters[0], frame.data(),
                                                  static_cast<uint32_t>(frame.size()), &d);
        benchmark::DoNotOptimize(delivered);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_ParseCardStatus(benchmark::State& state) {
    Registry registry;
    const auto frame = Frame(0, 0, StatusData(6));
    uint8_t rx[linnet::kReceiveBufferSize];
    linnet::Delivery d;
    d.buffer = rx;
    for (auto _ : state) {
        linnet::ParseFrame(linnet::g_adapters[0], frame.data(), static_cast<uint32_t>(frame.size()),
                           &d);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_SendBuild(benchmark::State& state) {
    Registry registry;
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x33);
    const auto n = static_cast<int32_t>(payload.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(Send(1, payload.data(), n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (44 + n));
}

} // namespace

BENCHMARK(BM_CopyFrameBaseline)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK(BM_ParsePortData)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK(BM_ParseCardStatus);
BENCHMARK(BM_SendBuild)->Arg(16)->Arg(64)->Arg(1024);
BENCHMARK_MAIN();
