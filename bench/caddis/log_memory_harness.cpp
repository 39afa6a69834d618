// SPDX-License-Identifier: MIT
// Memory of the receive log: bytes of resident memory per received byte once
// a log holds many megabytes, in text and in hexadecimal display, and what
// "清空" gives back, also after big messages passed through another thread.
// The baseline of each figure is the process's resident size before the log
// was filled, measured in the same run.
#include "harness.h"
#include "platform/Heap.h"
#include "platform/ReceiveLog.h"

#include <QApplication>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kUsage[] = "usage: caddis_log_memory_harness [--brief] [--megabytes N]\n"
                      "  Fills a receive log with N million received bytes (default 50) as the PC\n"
                      "  panel shows them, in text and in hexadecimal, then clears it; then, in\n"
                      "  a child process each, the same after 1 MB messages passed through a\n"
                      "  reader thread, with glibc's default heap and with caddis's setting.\n"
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

// A connection's reader thread as the toolkit runs them (the X server's, the
// accessibility bus's): it lives as long as the program and takes each
// message into a buffer that doubles as it fills, then lets it go.
class Reader {
public:
    Reader() : m_thread([this] { Run(); }) {}
    ~Reader() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Has the thread take a message of `bytes` and waits until it is done.
    void Receive(std::size_t bytes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending = bytes;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_pending == 0; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || m_pending != 0; });
            if (m_stop) {
                return;
            }
            std::size_t capacity = 4096;
            auto* buffer = static_cast<char*>(std::malloc(capacity));
            for (std::size_t filled = 0; filled < m_pending && buffer != nullptr;) {
                if (filled == capacity) {
                    capacity *= 2;
                    buffer = static_cast<char*>(std::realloc(buffer, capacity));
                    continue;
                }
                const std::size_t piece = std::min(capacity, m_pending) - filled;
                std::memset(buffer + filled, 'm', piece);
                filled += piece;
            }
            std::free(buffer);
            m_pending = 0;
            m_wake.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::size_t m_pending = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// Three rounds of an operator's session: a 1 MB message through the reader
// (a 1 MB clipboard paste reaches the program so, and its text goes out to
// the accessibility bus), a third of the megabytes into the log; then
// "清空". Runs in a child process of its own, as the heap's settings and
// state are the process's.
void MeasureAfterReader(bool caddisHeap, double megabytes, int argc, char** argv) {
    if (caddisHeap) {
        plat::UseOneHeapArena();
    }
    QApplication app(argc, argv);
    auto log = std::make_unique<plat::ReceiveLog>();
    log->resize(380, 260);
    log->show();
    Reader reader;
    reader.Receive(4096);
    // The log drawn once, so that the fonts and glyphs its first paint loads
    // for good are in the baseline.
    log->Append(Drain(false, 0));
    QCoreApplication::processEvents();
    log->Clear();
    QCoreApplication::processEvents();
    const double before = harness::ResidentBytes();
    const int rounds = 3;
    const auto drains = static_cast<int>(megabytes * 1e6 / 4096 / rounds);
    for (int round = 0; round < rounds; ++round) {
        reader.Receive(std::size_t{1} << 20);
        for (int drain = 0; drain < drains; ++drain) {
            log->Append(Drain(false, drain));
            if (drain % 64 == 0) {
                QCoreApplication::processEvents();
            }
        }
        QCoreApplication::processEvents();
    }
    log->Clear();
    QCoreApplication::processEvents();
    const double cleared = harness::ResidentBytes();
    const char* heap = caddisHeap ? "caddis_heap" : "default_heap";
    std::printf("%s, three 1 MB messages through a reader thread: resident %.1f MB before, "
                "%.1f MB after clearing\n",
                heap, before / 1e6, cleared / 1e6);
    harness::Result(
        (std::string("log_memory_after_reader_") + heap + "_resident_after_clear_MB").c_str(),
        before / 1e6, cleared / 1e6);
}

// Runs MeasureAfterReader in a child; call before any thread starts.
bool InChild(bool caddisHeap, double megabytes, int argc, char** argv) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return false;
    }
    if (pid == 0) {
        MeasureAfterReader(caddisHeap, megabytes, argc, argv);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const bool brief = options.Flag("--brief");
    const double megabytes = options.Number("--megabytes", brief ? 4 : 50);
    options.Done();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The children first, while this process has no thread to fork with.
    const bool children =
        InChild(false, megabytes, argc, argv) && InChild(true, megabytes, argc, argv);
    QApplication app(argc, argv);
    Measure(false, megabytes);
    Measure(true, megabytes);
    return children ? 0 : 1;
}
