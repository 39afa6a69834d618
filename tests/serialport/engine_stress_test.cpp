// SPDX-License-Identifier: MIT
// The serial port engine under load, for ThreadSanitizer: writes queued while
// a stream arrives, and open / close / destroy in a loop while traffic runs
// both ways. The owner window is a recording sink (no Qt), so every report
// is about the engine itself.
//
// Sizes for CI are small; for runs by hand:
//   RELIABILITY_ENGINE_BYTES (default 512 KiB inbound), RELIABILITY_ENGINE_ROUNDS
//   (default 40 open/close rounds).
#include "SerialPort.h"
#include "box_texts.h"
#include "pty_wire.h"
#include "stream_check.h"

#include "platform/MessageReporter.h"
#include "platform/SerialPortList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using reliability::Bytes;
using reliability::PtyWire;
using reliability::WaitUntil;

namespace {

// Stands in for the dialog: records every byte handed over, on the sender's
// thread, and runs calls (failure boxes) at once.
class ByteSink : public plat::MessageSink {
public:
    plat::LRESULT Send(unsigned message, plat::WPARAM wParam, plat::LPARAM) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (message == WM_PORT_BYTE) {
            m_bytes.push_back(static_cast<std::uint8_t>(wParam));
        } else {
            ++m_others;
        }
        return 0;
    }
    bool Post(unsigned, plat::WPARAM, plat::LPARAM) override { return true; }
    bool Call(const std::function<void()>& fn) override {
        fn();
        return true;
    }
    Bytes Received() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_bytes;
    }
    int Last() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_bytes.empty() ? -1 : m_bytes.back();
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_bytes.size();
    }
    int Others() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_others;
    }

private:
    mutable std::mutex m_lock;
    Bytes m_bytes;
    int m_others = 0;
};

class EngineStress : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(wire.Path().empty());
        sink = std::make_shared<ByteSink>();
        number = plat::PortNumberForPath(wire.Path());
    }
    bool Open(CSerialPort& port) {
        return port.OpenPort(plat::WindowHandle(sink), number, 115200, plat::kParityNone,
                             plat::kStopBitsOne) &&
               port.StartWorker();
    }
    std::string Boxes() const { return testsupport::BoxTexts(reporter); }

    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped{reporter};
    PtyWire wire;
    std::shared_ptr<ByteSink> sink;
    std::uint32_t number = 0;
};

} // namespace

// Every write purges the port first, so inbound bytes waiting at that moment
// are lost by design: what arrives is the stream with whole stretches cut
// out, at most one per write, never a byte out of place. Every accepted
// write reaches the line whole and in order; refused writes change nothing.
TEST_F(EngineStress, WritesQueuedWhileAStreamArrivesKeepEveryByteInItsPlace) {
    const std::size_t inboundSize =
        reliability::SizeFromEnv("RELIABILITY_ENGINE_BYTES", 512 * 1024);
    const Bytes inbound = reliability::RandomStream(inboundSize, 11);
    CSerialPort port;
    ASSERT_TRUE(Open(port)) << Boxes();
    wire.Feed(inbound);

    std::mt19937 gen(5);
    Bytes expectedOut;
    std::size_t accepted = 0;
    std::size_t refused = 0;
    // Writes stop before the stream ends, so its tail arrives with no purge.
    while ((wire.Fed() < inboundSize * 3 / 4 && accepted < 40) || accepted == 0) {
        Bytes chunk(1 + gen() % 4096);
        for (auto& b : chunk) {
            b = static_cast<std::uint8_t>(gen());
        }
        if (port.QueueWrite(chunk.data(), static_cast<std::uint32_t>(chunk.size()))) {
            expectedOut.insert(expectedOut.end(), chunk.begin(), chunk.end());
            ++accepted;
            // A second request right behind it finds the first still queued
            // or under way, or already done; either way it must be whole.
            if (gen() % 2 == 0 && port.QueueWrite(chunk.data(), 1)) {
                expectedOut.push_back(chunk[0]);
                ++accepted;
            }
            // The write is carried out while the stream still flows; it must
            // not wait for the far end to fall quiet.
            ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }, 5s));
            ASSERT_FALSE(wire.FeedDone())
                << "write " << accepted << " waited for the stream to end";
        } else {
            ++refused;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300 + gen() % 2000));
        ASSERT_LT(accepted + refused, 1000000u);
    }
    ASSERT_TRUE(WaitUntil([&] { return !port.IsWriting(); }, 10s));
    // The tail has arrived once the feed is done, the last byte is there and
    // nothing more comes for a while.
    std::size_t seenCount = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::size_t now = sink->Count();
            const bool settled =
                wire.FeedDone() && now == seenCount && sink->Last() == inbound.back();
            seenCount = now;
            if (!settled) {
                std::this_thread::sleep_for(100ms);
            }
            return settled;
        },
        60s))
        << "fed " << wire.Fed() << " of " << inboundSize << ", delivered " << sink->Count();
    ASSERT_TRUE(WaitUntil([&] { return wire.WrittenSize() >= expectedOut.size(); }, 10s));
    std::this_thread::sleep_for(50ms);

    EXPECT_EQ(wire.Written(), expectedOut) << accepted << " writes accepted";
    const Bytes got = sink->Received();
    const auto report = reliability::MatchWithGaps(inbound, got);
    EXPECT_TRUE(report.ok) << report.Describe();
    EXPECT_LE(report.gaps, accepted) << report.Describe();
    EXPECT_EQ(got.size() + report.lost, inboundSize);
    EXPECT_EQ(sink->Others(), 0);
    EXPECT_TRUE(reporter.Calls().empty()) << Boxes();
    std::printf("[ stats    ] %zu inbound bytes, %zu delivered, %zu writes accepted (%zu bytes), "
                "%zu refused, %s\n",
                inboundSize, got.size(), accepted, expectedOut.size(), refused,
                report.Describe().c_str());
}

// Each round opens the line, queues a numbered marker, and ends the session
// in a different way: a stop at once, a stop after bytes came in, a reopen
// right after a stop (which must wait for the old worker), or the engine
// destroyed while its worker runs. Inbound bytes stay in order across all
// sessions; each marker that goes out goes out whole, in round order.
TEST_F(EngineStress, OpenCloseAndDestroyInALoopUnderTrafficBothWays) {
    const std::size_t rounds = reliability::SizeFromEnv("RELIABILITY_ENGINE_ROUNDS", 40);
    const Bytes inbound = reliability::RandomStream(16 * 1024 * 1024, 23);
    wire.Feed(inbound);
    auto port = std::make_unique<CSerialPort>();
    std::size_t markersQueued = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(Open(*port)) << Boxes();
        char marker[32];
        std::snprintf(marker, sizeof marker, "<%05zu>", round % 100000);
        if (port->QueueWrite(reinterpret_cast<const std::uint8_t*>(marker), 7)) {
            ++markersQueued;
        }
        const std::size_t before = sink->Count();
        switch (round % 4) {
        case 0:
            port->RequestStop();
            break;
        case 1: {
            ASSERT_TRUE(WaitUntil([&] { return sink->Count() > before + 100; }, 10s));
            // The stop is taken at once, although bytes keep coming: at most
            // the batch under way is still handed over (counted in bytes,
            // which a busy machine slows as much as the worker).
            const std::size_t atStop = sink->Count();
            port->RequestStop();
            ASSERT_TRUE(WaitUntil([&] { return !port->IsPortOpen(); }, 10s));
            EXPECT_LE(sink->Count() - atStop, 2 * CSerialPort::kReadBatch)
                << "the stop waited for a pause in the stream";
            break;
        }
        case 2:
            // No stop request: the next open finds the worker running and
            // must stop and wait for it before it touches anything.
            ASSERT_TRUE(WaitUntil([&] { return !port->IsWriting(); }, 10s));
            ASSERT_TRUE(port->IsPortOpen());
            break;
        case 3:
            ASSERT_TRUE(WaitUntil([&] { return sink->Count() > before + 10; }, 10s));
            port.reset();
            port = std::make_unique<CSerialPort>();
            break;
        }
    }
    port.reset();
    wire.StopFeeding();

    // The line is free again: nothing holds it open or exclusive.
    plat::TtyPort other;
    EXPECT_EQ(other.Open(wire.Path()), 0);

    const Bytes got = sink->Received();
    ASSERT_GT(got.size(), 0u);
    const Bytes fed(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(wire.Fed()));
    const auto report = reliability::MatchWithGaps(fed, got);
    EXPECT_TRUE(report.ok) << report.Describe();
    if (!report.ok) {
        const std::size_t j = report.failAt;
        const std::size_t p = report.expectedAt;
        std::string dump = "got:";
        for (std::size_t k = j >= 8 ? j - 8 : 0; k < std::min(got.size(), j + 12); ++k)
            dump += " " + std::to_string(got[k]) + (k == j ? "*" : "");
        dump += "\nsent at p:";
        for (std::size_t k = p >= 8 ? p - 8 : 0; k < std::min(fed.size(), p + 12); ++k)
            dump += " " + std::to_string(fed[k]) + (k == p ? "*" : "");
        auto it = std::search(fed.begin(), fed.end(), got.begin() + j, got.begin() + j + 4);
        dump += "\nfirst 4 at " + std::to_string(it - fed.begin()) + " p=" + std::to_string(p);
        std::printf("%s\n", dump.c_str());
    }

    // Markers: whole, in increasing round order; one abandoned by a stop
    // before the worker took it is simply absent.
    ASSERT_TRUE(WaitUntil([&] { return wire.WrittenSize() % 7 == 0; }, 2s));
    const Bytes out = wire.Written();
    const std::string text(out.begin(), out.end());
    long last = -1;
    std::size_t seen = 0;
    for (std::size_t i = 0; i + 7 <= text.size(); i += 7, ++seen) {
        ASSERT_EQ(text[i], '<') << text;
        ASSERT_EQ(text[i + 6], '>') << text;
        const long n = std::stol(text.substr(i + 1, 5));
        EXPECT_GT(n, last) << text;
        last = n;
    }
    EXPECT_EQ(text.size() % 7, 0u) << text;
    EXPECT_LE(seen, markersQueued);
    EXPECT_GT(seen, 0u);
    EXPECT_TRUE(reporter.Calls().empty()) << Boxes();
    std::printf(
        "[ stats    ] %zu rounds, %zu inbound bytes delivered, %zu of %zu markers out, %s\n",
        rounds, got.size(), seen, markersQueued, report.Describe().c_str());
}

// Every write purges the port first. On a pseudo-terminal (every cardsim
// UART) a finished write's bytes sit in the far end's input until it reads
// them; the purge must leave them there.
TEST(PtyPurge, AFinishedWriteSurvivesTheNextPurge) {
    PtyWire wire;
    ASSERT_FALSE(wire.Path().empty());
    plat::TtyPort port;
    ASSERT_EQ(port.Open(wire.Path()), 0);
    const Bytes data = reliability::RandomStream(300 * 4000, 77);
    for (std::size_t at = 0; at < data.size(); at += 4000) {
        ASSERT_EQ(port.Write(data.data() + at, 4000, nullptr), 0);
        ASSERT_EQ(port.Purge(), 0);
    }
    WaitUntil([&] { return wire.WrittenSize() >= data.size(); }, 2s);
    EXPECT_EQ(wire.WrittenSize(), data.size()) << "the purge took back written bytes";
    EXPECT_TRUE(wire.Written() == data);
}
