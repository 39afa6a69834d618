// SPDX-License-Identifier: MIT
// Cost of appending 1 kB to a receive log that already holds 100 MB of text,
// against the same append to an empty log, in text display (short lines) and
// in hexadecimal display (the PC panel's hex log: one line that only grows,
// wrapping between bytes).
// Each append is timed on its own, alone and together with the repaint the
// next event-loop turn makes; the two logs take turns in every round so that
// a busy machine slows both alike, and the figure is the median.
#include "harness.h"

#include "platform/ReceiveLog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kAppendChars = 1000;
// The empty log is emptied this often, so it stays near empty while it meets
// a new storage chunk about as often as the long log does.
constexpr int kClearEvery = 64;

const char kUsage[] =
    "usage: caddis_log_append_harness [--brief] [--megabytes N] [--rounds N]\n"
    "  Appends 1 kB to a receive log holding N million characters (default 100)\n"
    "  and to an empty one, in text and in one-line hexadecimal display.\n"
    "  --brief   a quick run (10 MB, 2 rounds) that only checks the harness works\n";

QString TextBlock() {
    QString block;
    while (block.size() < kAppendChars)
        block += QStringLiteral("Uart[2]: UART Send Data Test. 0123456789\r\n");
    block.truncate(kAppendChars);
    return block;
}

// "%02X " triples with no line break anywhere, whole bytes as the panel
// appends them (999 characters).
QString HexBlock() {
    QString block;
    while (block.size() < kAppendChars)
        block += QStringLiteral("55 41 52 54 20 ");
    block.truncate(kAppendChars - kAppendChars % 3);
    return block;
}

std::unique_ptr<plat::ReceiveLog> ShownLog() {
    auto log = std::make_unique<plat::ReceiveLog>();
    log->resize(380, 260); // about the size of the logs in the dialog
    log->show();
    QCoreApplication::processEvents();
    return log;
}

struct Samples {
    std::vector<double> append;  // microseconds
    std::vector<double> painted; // append and the repaint that follows
};

// `count` timed appends; the empty log is emptied between them as above.
void TimeAppends(plat::ReceiveLog& log, const QString& block, plat::Wrap wrap, int count,
                 bool keepEmpty, Samples& out) {
    using Clock = std::chrono::steady_clock;
    auto micros = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    for (int i = 0; i < count; ++i) {
        if (keepEmpty && i % kClearEvery == 0)
            log.Clear();
        const auto t0 = Clock::now();
        log.Append(block, wrap);
        const auto t1 = Clock::now();
        out.append.push_back(micros(t1 - t0));
    }
    for (int i = 0; i < count; ++i) {
        if (keepEmpty && i % kClearEvery == 0) {
            log.Clear();
            QCoreApplication::processEvents();
        }
        const auto t0 = Clock::now();
        log.Append(block, wrap);
        QCoreApplication::processEvents();
        const auto t1 = Clock::now();
        out.painted.push_back(micros(t1 - t0));
    }
}

void Measure(const char* display, const QString& block, plat::Wrap wrap, std::size_t prefill,
             int rounds) {
    auto empty = ShownLog();
    auto full = ShownLog();
    QElapsedTimer fillClock;
    fillClock.start();
    const QString megabyte = block.repeated(1000);
    while (full->Length() < prefill)
        full->Append(megabyte, wrap);
    QCoreApplication::processEvents();
    std::printf("%s display: long log filled to %zu characters (%zu display lines) in %.1f s\n",
                display, full->Length(), full->DisplayLineCount(),
                static_cast<double>(fillClock.elapsed()) / 1000.0);

    // The operator clicks into the middle of the long log and types a key,
    // then takes it back: the edit changes only its piece of the text.
    const auto timeKeys = [](plat::ReceiveLog& log, std::size_t at) {
        using Clock = std::chrono::steady_clock;
        log.SetCaretPosition(at);
        const auto t0 = Clock::now();
        QKeyEvent typed(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QApplication::sendEvent(&log, &typed);
        QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
        QApplication::sendEvent(&log, &back);
        QCoreApplication::processEvents();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    empty->Append(block, wrap);
    const double keysEmpty = timeKeys(*empty, empty->Length() / 2);
    const double keysFull = timeKeys(*full, full->Length() / 2);
    std::printf("%s display: a key and Backspace in the middle: empty log %.2f ms, long log %.2f "
                "ms\n",
                display, keysEmpty, keysFull);
    harness::Result((std::string("log_edit_middle_") + display + "_ms").c_str(), keysEmpty,
                    keysFull);
    empty->Clear();

    constexpr int kPerRound = 256;
    // A third log starts empty and is never emptied: it grows into new
    // memory as the long log does, which the emptied one does not (its
    // storage is reused). Shown to tell growth from size.
    auto growing = ShownLog();
    Samples atEmpty;
    Samples atFull;
    Samples atGrowing;
    for (int round = 0; round < rounds; ++round) {
        TimeAppends(*empty, block, wrap, kPerRound, true, atEmpty);
        TimeAppends(*full, block, wrap, kPerRound, false, atFull);
        TimeAppends(*growing, block, wrap, kPerRound, false, atGrowing);
    }
    if (!full->IsAtBottom() || full->Length() < prefill + rounds * 2u * kPerRound * kAppendChars)
        std::printf("warning: the long log is not at its bottom or lost text\n");

    using harness::Median;
    using harness::Percentile;
    std::printf("%s display, microseconds per 1 kB append: empty log median %.2f p90 %.2f; "
                "long log median %.2f p90 %.2f\n",
                display, Median(atEmpty.append), Percentile(atEmpty.append, 90),
                Median(atFull.append), Percentile(atFull.append, 90));
    std::printf("%s display, with the repaint: empty log median %.2f p90 %.2f; "
                "long log median %.2f p90 %.2f\n",
                display, Median(atEmpty.painted), Percentile(atEmpty.painted, 90),
                Median(atFull.painted), Percentile(atFull.painted, 90));
    std::printf("%s display, a log growing from empty (%zu characters at the end): append "
                "median %.2f, with the repaint %.2f\n",
                display, growing->Length(), Median(atGrowing.append), Median(atGrowing.painted));
    const std::string name = std::string("log_append_1kB_") + display;
    harness::Result((name + "_us").c_str(), Median(atEmpty.append), Median(atFull.append));
    harness::Result((name + "_repainted_us").c_str(), Median(atEmpty.painted),
                    Median(atFull.painted));
}

} // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const bool brief = options.Flag("--brief");
    const double megabytes = options.Number("--megabytes", brief ? 10 : 100);
    const int rounds = static_cast<int>(options.Number("--rounds", brief ? 2 : 20));
    options.Done();

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const auto prefill = static_cast<std::size_t>(megabytes * 1e6);
    std::printf("appending %d characters, %d rounds of 256 appends to each log\n", kAppendChars,
                rounds);
    Measure("text", TextBlock(), plat::Wrap::AnyCharacter, prefill, rounds);
    Measure("hex", HexBlock(), plat::Wrap::BetweenBytes, prefill, rounds);
    return 0;
}
