// SPDX-License-Identifier: MIT
// One tick of kCardPollTimer in the card panel: six UARTs each delivering 12,800
// bytes/s in hexadecimal display is 128 bytes per UART per 10 ms tick. The
// baseline is an idle tick (the one count read and nothing to show) in the
// same run; the tick is also measured into a log that already holds 50
// million characters, where it must cost the same. The tick includes the
// repaint the event loop does after it. The scripted network library answers
// at once, so what is measured is the dialog's own work.
#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "resource.h"
#include "scripted_binding.h"

#include "platform/CodePage.h"
#include "platform/ReceiveLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBytesPerUartPerTick = 128; // 12,800 bytes/s at one tick per 10 ms
constexpr std::size_t kLongLog = 50u * 1000u * 1000u;

scripted::Script* g_script = nullptr;

bool BindScriptedLibrary() {
    std::string why;
    g_script = BindScriptedQornet(SCRIPTED_QORNET_PATH, &why);
    if (g_script == nullptr) {
        std::fprintf(stderr, "%s\n", why.c_str());
    }
    return g_script != nullptr;
}

std::unique_ptr<CCaddisDlg> ConnectedDialog(bool hexDisplay, std::size_t prefill) {
    g_script->Reset();
    auto dlg = std::make_unique<CCaddisDlg>();
    dlg->Create();
    dlg->Window()->show();
    qobject_cast<QAbstractButton*>(dlg->Item(IDC_CONNECT))->click();
    // The benchmark drives the ticks itself.
    dlg->KillTimer(kCardPollTimer);
    if (hexDisplay) {
        qobject_cast<QAbstractButton*>(dlg->Item(IDC_CARD_HEX_SHOW))->click();
    }
    const QString filler = QStringLiteral("41 42 43 ").repeated(100000);
    while (dlg->m_cardRxEdit->Length() < prefill) {
        dlg->m_cardRxEdit->Append(filler);
    }
    QCoreApplication::processEvents();
    return dlg;
}

void Tick(CCaddisDlg& dlg) {
    dlg.Dispatch(plat::msg::Timer, kCardPollTimer, 0);
    // The stop-poll-restart leaves kCardPollTimer armed; the loop here drives the ticks.
    dlg.KillTimer(kCardPollTimer);
    QCoreApplication::processEvents();
}

void RunTicks(benchmark::State& state, int uartsWithData, bool hexDisplay, std::size_t prefill) {
    auto dlg = ConnectedDialog(hexDisplay, prefill);
    std::vector<uint8_t> bytes(kBytesPerUartPerTick);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(0x20 + i % 90);
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int uart = 0; uart < uartsWithData; ++uart) {
            g_script->Receive(uart, bytes);
        }
        g_script->ClearCalls();
        state.ResumeTiming();
        Tick(*dlg);
    }
    state.counters["bytes_per_tick"] = uartsWithData * kBytesPerUartPerTick;
    state.counters["log_chars"] = static_cast<double>(dlg->m_cardRxEdit->Length());
}

void BM_PollTick_Idle(benchmark::State& state) {
    RunTicks(state, 0, true, 0);
}
void BM_PollTick_SixUartsHex(benchmark::State& state) {
    RunTicks(state, 6, true, 0);
}
void BM_PollTick_SixUartsText(benchmark::State& state) {
    RunTicks(state, 6, false, 0);
}
void BM_PollTick_SixUartsHex_LongLog(benchmark::State& state) {
    RunTicks(state, 6, true, kLongLog);
}

} // namespace

BENCHMARK(BM_PollTick_Idle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollTick_SixUartsHex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollTick_SixUartsText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollTick_SixUartsHex_LongLog)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    plat::SetAnsiCodePage("UTF-8");
    if (!BindScriptedLibrary()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
