// SPDX-License-Identifier: MIT
// Memory of the receive log: bytes of resident memory per received byte once
// a log holds many megabytes, in text and in hexadecimal display, and what
// "清空" gives back. The baseline of each figure is the process's resident
// size before the log was filled, measured in the same run.
#include "harness.h"
#include "platform/ReceiveLog.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>

namespace {

const char kUsage[] = "usage: caddis_log_memory_harness [--brief] [--megabytes N]\n"
                      "  Fills a receive log with N million received bytes (default 50) as the PC\n"
                      "  panel shows them, in text and in hexadecimal, then clears it.\n"
                      "  --brief   a quick run (4 MB) that only checks the harness works\n";

// One drain of received bytes as the panel appends it: 4096 bytes of a
// test line in text, or their "%02X " form.
QString Drain(bool hex, int round) {
    static const QByteArray line = "UART Send Data Test. 0123456789 abcdefghij\r\n";
    QByteArray bytes;
    while (bytes.size() < 4096) {
        bytes += line;
    }
    bytes.truncate(4096);
    bytes[0] = static_cast<char>('A' + round % 26);
    if (!hex) {
        return QString::fromLatin1(bytes);
    }
    QString text;
    text.reserve(3 * bytes.size());
    static const char digits[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += QLatin1Char(digits[b >> 4]);
        text += QLatin1Char(digits[b & 15]);
        text += QLatin1Char(' ');
    }
    return text;
}

void Measure(bool hex, double megabytes) {
    const char* display = hex ? "hex" : "text";
    auto log = std::make_unique<plat::ReceiveLog>();
    log->resize(380, 260); // about the size of the logs in the dialog
    log->show();
    QCoreApplication::processEvents();
    const double before = harness::ResidentBytes();
    const auto rounds = static_cast<int>(megabytes * 1e6 / 4096);
    for (int round = 0; round < rounds; ++round) {
        log->Append(Drain(hex, round));
        if (round % 64 == 0) {
            QCoreApplication::processEvents();
        }
    }
    QCoreApplication::processEvents();
    const double received = 4096.0 * rounds;
    const double full = harness::ResidentBytes();
    log->Clear();
    QCoreApplication::processEvents();
    const double cleared = harness::ResidentBytes();
    std::printf("%s display: %.0f bytes received, resident %.1f MB before, %.1f MB full, "
                "%.1f MB after clearing\n",
                display, received, before / 1e6, full / 1e6, cleared / 1e6);
    const std::string name = std::string("log_memory_") + display;
    harness::Result((name + "_bytes_per_received_byte").c_str(), harness::kNoBaseline,
                    (full - before) / received);
    harness::Result((name + "_resident_after_clear_MB").c_str(), before / 1e6, cleared / 1e6);
}

} // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const bool brief = options.Flag("--brief");
    const double megabytes = options.Number("--megabytes", brief ? 4 : 50);
    options.Done();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    Measure(false, megabytes);
    Measure(true, megabytes);
    return 0;
}
