// SPDX-License-Identifier: MIT
// Bytes per second through a pseudo-terminal into the PC port panel (engine
// worker, one WM_PORT_BYTE per byte through the message map, ring, drains
// into the log), against reading the same pty in 4 kB blocks as the baseline,
// and the engine alone. The writer is not paced: a full pty holds it back, so
// nothing is lost and the rate is what the receiving side sustains. The goal
// is at least 1.2 MB/s, what a 12 Mbaud USB serial adapter delivers.
#include "CaddisDlg.h"
#include "SerialPort.h"
#include "platform/SerialPortList.h"
#include "resource.h"

#include "pty_pair.h"

#include <QAbstractButton>
#include <QApplication>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr size_t kBytes = 256 * 1024;

using Pty = testsupport::PtyPair;

void WriteAll(int fd, size_t count) {
    const std::string chunk(4096, 'x');
    size_t sent = 0;
    while (sent < count) {
        const ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), count - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

void BM_PtyBlockRead_Baseline(benchmark::State& state) {
    Pty pty;
    const int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    char buf[4096];
    for (auto _ : state) {
        std::thread writer(WriteAll, pty.master, kBytes);
        size_t got = 0;
        while (got < kBytes) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        writer.join();
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The engine alone: each WM_PORT_BYTE handled at once on the worker's own
// thread, so this is the ceiling the worker's per-byte path allows.
class CountingWindow : public plat::MessageSink {
public:
    plat::LRESULT Send(unsigned message, plat::WPARAM, plat::LPARAM) override {
        if (message == WM_PORT_BYTE) {
            m_bytes.fetch_add(1, std::memory_order_release);
        }
        return 0;
    }
    bool Post(unsigned, plat::WPARAM, plat::LPARAM) override { return true; }
    bool Call(const std::function<void()>& fn) override {
        fn();
        return true;
    }
    size_t Bytes() const { return m_bytes.load(std::memory_order_acquire); }

private:
    std::atomic<size_t> m_bytes{0};
};

void BM_EngineReceive(benchmark::State& state) {
    Pty pty;
    auto window = std::make_shared<CountingWindow>();
    CSerialPort port;
    if (!port.OpenPort(plat::WindowHandle(window), plat::PortNumberForPath(pty.path), 115200, 0,
                       0) ||
        !port.StartWorker()) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    for (auto _ : state) {
        const size_t start = window->Bytes();
        std::thread writer(WriteAll, pty.master, kBytes);
        while (window->Bytes() - start < kBytes) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_PcPanelReceive(benchmark::State& state) {
    Pty pty;
    CCaddisDlg dlg;
    dlg.Create();
    const int position = dlg.ListAdd(IDC_PC_PORT, QString::fromStdString(pty.path));
    dlg.ListSetData(IDC_PC_PORT, position,
                    static_cast<std::intptr_t>(plat::PortNumberForPath(pty.path)));
    dlg.ListSelect(IDC_PC_PORT, position);
    qobject_cast<QAbstractButton*>(dlg.Item(IDC_PC_OPEN))->click();
    if (!dlg.m_serialPort->IsPortOpen()) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    for (auto _ : state) {
        const uint32_t start = dlg.m_pcRxWritten;
        std::thread writer(WriteAll, pty.master, kBytes);
        while (dlg.m_pcRxWritten - start < kBytes) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.counters["received"] = static_cast<double>(dlg.m_pcRxTotal);
}

} // namespace

BENCHMARK(BM_PtyBlockRead_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineReceive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PcPanelReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
