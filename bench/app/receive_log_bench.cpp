// SPDX-License-Identifier: MIT
// Receive logs grow without a limit of their own: appending 1 kB must cost
// the same into a 100 MB log as into an empty one, for text lines and for a
// hexadecimal log that is one ever-growing line. Also: the synchronous
// cross-thread message that carries every received PC byte, against Qt's
// blocking queued call as the baseline.
#include "platform/Dialog.h"
#include "platform/ReceiveLog.h"

#include <QApplication>
#include <QDialog>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr std::size_t kBigLog = 100u * 1000u * 1000u; // characters
constexpr int kAppend = 1000;

// One 1 kB append as the card panel makes them: "Uart[n]: " blocks with line
// breaks in text display, or "%02X " triples without any in hex display.
QString TextBlock() {
    QString block;
    while (block.size() < kAppend)
        block += QStringLiteral("\r\nUart[2]: UART Send Data Test. 0123456789");
    block.truncate(kAppend);
    return block;
}
QString HexBlock() {
    QString block;
    while (block.size() < kAppend)
        block += QStringLiteral("55 41 52 54 20 ");
    block.truncate(kAppend);
    return block;
}

std::unique_ptr<plat::ReceiveLog> MakeLog(std::size_t prefill, const QString& block) {
    auto log = std::make_unique<plat::ReceiveLog>();
    log->resize(380, 260); // about the card log's size on screen
    log->show();
    QCoreApplication::processEvents();
    const QString big = block.repeated(1000); // 1 MB per append while filling
    while (log->Length() < prefill)
        log->Append(big);
    return log;
}

// The empty log is emptied (untimed) every 64 appends so that it stays near
// empty however many iterations run; left alone it would grow by gigabytes
// and stop being the baseline.
constexpr int kEmptyEvery = 64;

// With paint, each append is followed by the repaint the next event-loop
// turn does, at the bottom.
void Append(benchmark::State& state, std::size_t prefill, const QString& block,
            bool paint = false) {
    auto log = MakeLog(prefill, block);
    int sinceEmpty = 0;
    for (auto _ : state) {
        if (prefill == 0 && ++sinceEmpty == kEmptyEvery) {
            state.PauseTiming();
            log->Clear();
            sinceEmpty = 0;
            state.ResumeTiming();
        }
        log->Append(block);
        if (paint) {
            log->viewport()->repaint();
        } else {
            benchmark::DoNotOptimize(log->Length());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAppend);
    if (!paint) {
        state.counters["log_chars"] = static_cast<double>(log->Length());
    }
}

void BM_AppendText_Empty(benchmark::State& state) {
    Append(state, 0, TextBlock());
}
void BM_AppendText_100MB(benchmark::State& state) {
    Append(state, kBigLog, TextBlock());
}
void BM_AppendHexOneLine_Empty(benchmark::State& state) {
    Append(state, 0, HexBlock());
}
void BM_AppendHexOneLine_100MB(benchmark::State& state) {
    Append(state, kBigLog, HexBlock());
}

void BM_AppendHexAndPaint_Empty(benchmark::State& state) {
    Append(state, 0, HexBlock(), true);
}
void BM_AppendHexAndPaint_100MB(benchmark::State& state) {
    Append(state, kBigLog, HexBlock(), true);
}

// The one-line hex log grown tick by tick to 2,000 bytes (50 bytes a tick):
// the widget this control replaces re-lays out the whole line on every
// append, so its cost grows with the square of the length; ours does not.
constexpr int kTicks = 40;
const QString& TickBytes() {
    static const QString bytes = QStringLiteral("41 ").repeated(50);
    return bytes;
}

void BM_GrowHexLine2kB_PlainTextEdit(benchmark::State& state) {
    for (auto _ : state) {
        QPlainTextEdit edit;
        edit.resize(380, 260);
        edit.show();
        for (int i = 0; i < kTicks; ++i) {
            QTextCursor cursor(edit.document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(TickBytes());
            edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
        }
        benchmark::DoNotOptimize(edit.document()->characterCount());
    }
}

void BM_GrowHexLine2kB_ReceiveLog(benchmark::State& state) {
    for (auto _ : state) {
        plat::ReceiveLog log;
        log.resize(380, 260);
        log.show();
        for (int i = 0; i < kTicks; ++i)
            log.Append(TickBytes());
        benchmark::DoNotOptimize(log.Length());
    }
}

// ---- cross-thread synchronous messages ------------------------------------------

constexpr unsigned kPortByte = plat::msg::User + 7;
constexpr plat::DialogTemplate kEmptyTemplate{1, "bench", "宋体", 9, 100, 50, false, {}, {}};

class ByteSink : public plat::Dialog {
public:
    ByteSink() : plat::Dialog(kEmptyTemplate) {}
    std::uint8_t ring[4096] = {};
    std::uint32_t written = 0;
    plat::LRESULT OnPortByte(plat::WPARAM w, plat::LPARAM) {
        ring[written++ % 4096] = static_cast<std::uint8_t>(w);
        return 0;
    }

protected:
    std::span<const plat::MessageMapEntry> MessageMap() const override {
        static constexpr plat::MessageMapEntry kMap[] = {
            plat::OnMessage<&ByteSink::OnPortByte>(kPortByte)};
        return kMap;
    }
};

constexpr int kBytesPerRun = 20000;

// A worker hands kBytesPerRun bytes over one at a time while the
// user-interface thread runs its event loop.
template <class SendOne> void RunHandOver(benchmark::State& state, SendOne send) {
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            for (int i = 0; i < kBytesPerRun; ++i)
                send(static_cast<std::uint8_t>(i));
            done = true;
        });
        while (!done.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worker.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerRun);
    state.counters["bytes_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBytesPerRun, benchmark::Counter::kIsRate);
}

void BM_PortByte_QtBlockingQueuedCall(benchmark::State& state) {
    ByteSink sink;
    sink.Create();
    QObject* target = sink.Window();
    RunHandOver(state, [&](std::uint8_t byte) {
        QMetaObject::invokeMethod(
            target, [&sink, byte] { sink.Dispatch(kPortByte, byte, 0); },
            Qt::BlockingQueuedConnection);
    });
}

void BM_PortByte_SendMessage(benchmark::State& state) {
    ByteSink sink;
    sink.Create();
    const plat::WindowHandle handle = sink.Handle();
    RunHandOver(state, [&](std::uint8_t byte) { handle.SendMessage(kPortByte, byte, 0); });
}

} // namespace

// A fixed count keeps the long log near 100 MB (at most 4 MB more).
constexpr int kAppends = 4096;
BENCHMARK(BM_AppendText_Empty)->Iterations(kAppends);
BENCHMARK(BM_AppendText_100MB)->Iterations(kAppends);
BENCHMARK(BM_AppendHexOneLine_Empty)->Iterations(kAppends);
BENCHMARK(BM_AppendHexOneLine_100MB)->Iterations(kAppends);
BENCHMARK(BM_AppendHexAndPaint_Empty)->Iterations(kAppends);
BENCHMARK(BM_AppendHexAndPaint_100MB)->Iterations(kAppends);
BENCHMARK(BM_GrowHexLine2kB_PlainTextEdit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowHexLine2kB_ReceiveLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortByte_QtBlockingQueuedCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PortByte_SendMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
