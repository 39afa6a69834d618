// SPDX-License-Identifier: MIT
// One QOR_GetMulParam of six records (the waiting counts of six UARTs, what
// caddis reads on every poll tick) through libQORnet.so to cardsim over a
// veth pair, against the least any host must do: one raw-socket request with
// the same six queries and a wait for its reply, on the same link in the same
// run. Blocks of calls alternate between the two; medians per call.
// Usage: qornet_wire_bench [--quick]
#include "qornet_loader.h"
#include "wire_harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace benchwire;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEtherType = 0x88B5;
const char* const kCardMac = "02:ca:dd:15:00:00";
const Mac kCard = {0x02, 0xca, 0xdd, 0x15, 0x00, 0x00};
constexpr int kRecords = 6;
constexpr uint16_t kWaitingCount = 327;

using testsupport::QorNet;

// The adapter's position in QOR_FindNetCard's list, or -1.
int AdapterIndex(const QorNet& lib, const std::string& iface) {
    std::vector<char> names(QOR_MAX_ADAPTERS * QOR_ADAPTER_NAME_SIZE, 0);
    int count = 0;
    if (lib.QOR_FindNetCard(names.data(), &count) != 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (iface == &names[static_cast<size_t>(i) * QOR_ADAPTER_NAME_SIZE]) {
            return i;
        }
    }
    return -1;
}

// A ReadParams request for the six waiting counts, by hand.
Bytes ReadRequest(const Mac& host, uint16_t sequence) {
    Bytes f(60, 0);
    std::memcpy(f.data(), kCard.data(), 6);
    std::memcpy(f.data() + 6, host.data(), 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    f[14] = 0x51; // magic
    f[15] = 1;    // version
    f[16] = 0x02; // ReadParams
    f[18] = static_cast<uint8_t>(sequence);
    f[19] = static_cast<uint8_t>(sequence >> 8);
    f[22] = kRecords * 6;
    for (int k = 0; k < kRecords; ++k) {
        uint8_t* q = f.data() + 24 + 6 * k;
        q[0] = static_cast<uint8_t>(kWaitingCount);
        q[1] = static_cast<uint8_t>(kWaitingCount >> 8);
        q[2] = static_cast<uint8_t>(k);
        q[4] = 1;
    }
    return f;
}

// Sends the request and waits for the reply that matches it; false on a
// timeout or an error status.
bool RawExchange(const RawSocket& s, const Bytes& request, uint16_t sequence) {
    if (!s.Send(request)) {
        return false;
    }
    uint8_t buf[2048];
    for (;;) {
        const ssize_t n = s.Receive(buf, sizeof buf, 200);
        if (n < 0) {
            return false;
        }
        if (n >= 24 && buf[16] == 0x82 && (buf[18] | (buf[19] << 8)) == sequence &&
            std::memcmp(buf + 6, kCard.data(), 6) == 0) {
            return buf[17] == 0 && (buf[22] | (buf[23] << 8)) == kRecords * 14;
        }
    }
}

void DrainQueue(const RawSocket& s) {
    uint8_t buf[2048];
    while (recv(s.Fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

int Measure(bool quick) {
    CardsimRunner sim;
    std::string why;
    if (!sim.StartOnLinkB(CARDSIM_PATH, {"--cards", "1", "--ports", "6", "--mac-base", kCardMac},
                          &why)) {
        std::fprintf(stderr, "cardsim did not become ready: %s\n", why.c_str());
        return 1;
    }
    const std::string ifA = testsupport::LinkInterfaceA();
    QorNet lib;
    if (!lib.Load(QORNET_PATH, &why)) {
        std::fprintf(stderr, "%s: %s\n", QORNET_PATH, why.c_str());
        return 1;
    }
    const int adapter = AdapterIndex(lib, ifA);
    QOR_HANDLE handle = 0;
    if (adapter < 0 || lib.QOR_Open(&handle, adapter, 0) != 0) {
        std::fprintf(stderr, "QOR_Open on %s failed\n", ifA.c_str());
        return 1;
    }
    RawSocket raw;
    if (!raw.Open("", ifA, kEtherType, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::mt19937 rng(static_cast<unsigned>(NowNs()));
    auto sequence = static_cast<uint16_t>(rng());

    const int blocks = quick ? 2 : 20;
    const int calls = quick ? 20 : 200;
    std::vector<double> base;
    std::vector<double> through;
    int failures = 0;
    for (int b = 0; b < blocks; ++b) {
        DrainQueue(raw);
        for (int i = 0; i < calls; ++i) {
            ++sequence;
            const Bytes request = ReadRequest(raw.LocalMac(), sequence);
            const int64_t t = NowNs();
            failures += RawExchange(raw, request, sequence) ? 0 : 1;
            base.push_back(static_cast<double>(NowNs() - t) / 1000.0);
        }
        for (int i = 0; i < calls; ++i) {
            QOR_ParamRecord records[kRecords] = {};
            for (int k = 0; k < kRecords; ++k) {
                records[k].address = kWaitingCount;
                records[k].index = static_cast<uint16_t>(k);
                records[k].wordCount = 1;
            }
            const int64_t t = NowNs();
            failures += lib.QOR_GetMulParam(handle, records, kRecords) != 0 ? 1 : 0;
            through.push_back(static_cast<double>(NowNs() - t) / 1000.0);
        }
    }
    lib.QOR_Close(handle);
    if (failures != 0) {
        std::fprintf(stderr, "%d exchanges failed\n", failures);
        return 1;
    }
    Figure("qornet_getmulparam", Median(base), Median(through), "us");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int outer = RunInsideNamespaceA(argc, argv, "qbn");
    if (outer >= 0) {
        return outer;
    }
    return Measure(HasFlag(argc, argv, "--quick"));
}
