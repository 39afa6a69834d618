// SPDX-License-Identifier: MIT
// Stalls of the user-interface thread while the card panel logs six busy
// UARTs: the main dialog (offscreen, shown) with the real libQORnet.so,
// bound by name as the program binds it, polls cardsim over a veth pair
// while a writer feeds each of the card's six UART pseudo-terminals 12,800
// bytes per second, hexadecimal display on. A probe thread posts a
// time-stamped event to the user-interface thread every millisecond; the time
// each waits in the queue is the event-loop latency. Baseline: the same
// dialog, connected, with no data. Also: the growth of resident memory per
// character the log gained, and a check that every byte reached the log, in
// order and unchanged.
#include "harness.h"

#include "CaddisDlg.h"
#include "NetLibrary.h"
#include "cardsim_runner.h"
#include "resource.h"
#include "veth_link.h"

#include "platform/CodePage.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageReporter.h"
#include "platform/ReceiveLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using testsupport::CardsimRunner;
using testsupport::VethLink;

namespace {

using Clock = std::chrono::steady_clock;

// Sizes the per-UART arrays in Feeder and CheckLog, and the digit range CheckLog accepts in a
// block head (0 to 5).
constexpr int kUarts = 6;
// Per UART, not in total: Feeder multiplies elapsed seconds by this, so 2.5 s into the load each
// line is due 32,000 bytes.
constexpr double kBytesPerSecond = 12800; // 128,000 baud
// About 1,000 probes a second, so a 30 s load period yields close to 30,000 latency samples.
constexpr auto kProbePeriod = std::chrono::milliseconds(1);

const char kUsage[] =
    "usage: caddis_ui_stall_harness [--brief] [--seconds N | --minutes N] [--idle-seconds N]\n"
    "  Needs root (it creates network namespaces). Six card UARTs each deliver\n"
    "  12,800 bytes/s into the card panel in hexadecimal display for N seconds\n"
    "  (default 30) after an idle period with the card connected (default 5 s).\n"
    "  --prefill-millions N   the card log holds N million characters before the load\n"
    "  --brief   3 s of load after 2 s idle, to check the harness works\n";

// Byte k written to UART u: every value occurs, and a lost or moved byte shows.
std::uint8_t StreamByte(int uart, std::uint64_t k) {
    // Example: UART 0 gives 0 for k=0 and 13 for k=1. For k=256 it gives 1, because 256*13 is a
    // multiple of 256 and k/256 adds 1. UART 1 starts at 31 and UART 2 at 62, so streams that are
    // crossed over also fail the check.
    return static_cast<std::uint8_t>(k * 13 + k / 256 + static_cast<std::uint64_t>(uart) * 31);
}

// Event-loop latency in 10 µs buckets up to 2 s, allocated up front so the
// probe adds nothing to the memory figure.
class Histogram {
public:
    // 200,000 buckets of 10 µs cover 0 to 2 s. Longer waits all fall into the last bucket.
    static constexpr int kBucketUs = 10;
    // About 800 KB of counters, zeroed once here so that Add never allocates.
    Histogram() : m_buckets(200000, 0) {}
    void Add(std::chrono::nanoseconds latency) {
        // Truncates to whole microseconds. For example, a 1,234.9 µs wait counts as 1,234 µs and
        // goes into bucket 123.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
        // A negative wait is clamped to bucket 0, and anything of 2 s or more is clamped to index
        // 199,999.
        const auto bucket = std::min<std::size_t>(
            static_cast<std::size_t>(std::max<long long>(us, 0)) / kBucketUs, m_buckets.size() - 1);
        ++m_buckets[bucket];
        ++m_count;
        // Keeps the exact microsecond value, so MaxMs can report waits beyond the 2 s the buckets
        // cover.
        m_maxUs = std::max<double>(m_maxUs, static_cast<double>(us));
    }
    // Upper edge of the bucket holding the p-th percentile, in milliseconds.
    double PercentileMs(double p) const {
        // The rank is rounded up. With 1,000 samples and p=99 it is 990, so the answer is the
        // first bucket whose running total reaches 990.
        const auto rank =
            static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(m_count)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i];
            // The floor of 1 makes p=0 return the first bucket that holds a sample rather than
            // bucket 0.
            if (seen >= std::max<std::uint64_t>(rank, 1))
                return static_cast<double>((i + 1) * kBucketUs) / 1000.0;
        }
        // Reached only when nothing was counted, or when p is over 100.
        return std::nan("");
    }
    double MaxMs() const { return m_maxUs / 1000.0; }
    std::uint64_t Count() const { return m_count; }

private:
    std::vector<std::uint32_t> m_buckets;
    std::uint64_t m_count = 0;
    double m_maxUs = 0;
};

// Carries the moment the prober posted it, read back on the user-interface thread to get the queue
// wait.
class ProbeEvent : public QEvent {
public:
    // Registered once, so every probe shares a type that ProbeSink can tell apart from Qt's own
    // events.
    static inline const auto kType = static_cast<QEvent::Type>(QEvent::registerEventType());
    explicit ProbeEvent(Clock::time_point sent) : QEvent(kType), m_sent(sent) {}
    Clock::time_point m_sent;
};

// Lives on the user-interface thread and records how long each probe waited.
// Waits of 20 ms or more, kept with the moment they ended, to show whether
// stalls come steadily or grow with the log.
struct Stall {
    // When the long wait ended, that is, when the sink handled the probe.
    Clock::time_point at;
    double ms;
};
// The threshold that decides which waits are kept in ProbeSink::stalls.
constexpr auto kLongWait = std::chrono::milliseconds(20);

class ProbeSink : public QObject {
public:
    // The reserve, together with the capacity check below, means the vector never reallocates
    // during a run. Long waits past 200,000 are dropped.
    ProbeSink() { stalls.reserve(200000); }
    // Run points this at the idle histogram, then at the load histogram, then back to null. While
    // it is null, probes are consumed and not recorded.
    Histogram* target = nullptr;
    std::vector<Stall> stalls;
    // Anything other than a probe goes to the normal QObject handling.
    bool event(QEvent* e) override {
        if (e->type() != ProbeEvent::kType)
            return QObject::event(e);
        const auto now = Clock::now();
        // The type check above is what lets the event be treated as a ProbeEvent.
        const auto wait = now - static_cast<ProbeEvent*>(e)->m_sent;
        if (target != nullptr) {
            target->Add(wait);
            // Stalls are kept only while a histogram is active, so the idle period contributes
            // too.
            if (wait >= kLongWait && stalls.size() < stalls.capacity())
                stalls.push_back({now, std::chrono::duration<double, std::milli>(wait).count()});
        }
        // Returning true marks the probe as handled.
        return true;
    }
};

// Waits of 20 ms or more in each tenth of the load period.
void PrintStallsOverTime(const std::vector<Stall>& stalls, Clock::time_point start,
                         std::chrono::milliseconds period) {
    constexpr int kParts = 10;
    std::printf("waits of 20 ms or more per tenth of the load period (count / longest ms):");
    for (int part = 0; part < kParts; ++part) {
        // Integer split of the period. For a 30 s load, part 3 covers 9 s to 12 s after start.
        // Stalls before start, such as those from the idle period, fall into no tenth.
        const auto from = start + period * part / kParts;
        const auto to = start + period * (part + 1) / kParts;
        int count = 0;
        double longest = 0;
        for (const Stall& s : stalls) {
            if (s.at >= from && s.at < to) {
                ++count;
                longest = std::max(longest, s.ms);
            }
        }
        // One count/longest pair per tenth, so a count that rises from tenth to tenth points to
        // cost that grows with the log.
        std::printf(" %d/%.0f", count, longest);
    }
    std::printf("\n");
}

class Prober {
public:
    explicit Prober(ProbeSink& sink) : m_sink(sink) {
        m_thread = std::thread([this] {
            // The schedule is absolute (next plus 1 ms each time), so time spent posting does not
            // add drift.
            auto next = Clock::now();
            while (!m_stop.load()) {
                next += kProbePeriod;
                std::this_thread::sleep_until(next);
                // Probes queue up behind a stall, so a stall of S ms gives
                // waits from S down to 0: the latency an operator's click at
                // a random moment would meet.
                QCoreApplication::postEvent(&m_sink, new ProbeEvent(Clock::now()));
                // Without this reset, a prober that fell behind would post a burst of back-to-back
                // probes to catch up.
                if (Clock::now() > next + std::chrono::milliseconds(50))
                    next = Clock::now(); // the prober itself was held up
            }
        });
    }
    // Run declares the prober after the sink, so the prober's thread is joined before the sink it
    // posts to is destroyed.
    ~Prober() {
        m_stop = true;
        m_thread.join();
    }

private:
    // The sink must outlive this object, because the thread posts to it until the join.
    ProbeSink& m_sink;
    // Read by the probe thread on every pass and set only by the destructor.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Feeds the six UART lines at the rate on a fixed schedule.
class Feeder {
public:
    // Each line failing to open or configure clears *ok, but the loop still goes on to the
    // remaining lines.
    Feeder(const CardsimRunner& sim, bool* ok) {
        *ok = true;
        for (int u = 0; u < kUarts; ++u) {
            // Non-blocking, so a full line makes write return short or fail instead of stalling
            // the schedule for the other five lines.
            m_fd[u] = open(sim.Uart(0, u).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios t{};
            if (m_fd[u] < 0 || tcgetattr(m_fd[u], &t) != 0) {
                *ok = false;
                continue;
            }
            // Raw mode, so the bytes reach cardsim as written, without newline translation or
            // echo.
            cfmakeraw(&t);
            tcsetattr(m_fd[u], TCSANOW, &t);
        }
    }
    // Stop comes before closing, so the thread never writes to a closed descriptor.
    ~Feeder() {
        Stop();
        for (int fd : m_fd)
            if (fd >= 0)
                close(fd);
    }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    // Can be called more than once. Run calls it explicitly, and the destructor calls it again.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The counters are plain integers. They are read only after Stop has joined the writer thread.
    std::uint64_t Written(int uart) const { return m_written[uart]; }
    std::uint64_t Total() const {
        std::uint64_t sum = 0;
        for (auto w : m_written)
            sum += w;
        return sum;
    }
    std::uint64_t FullTimes() const { return m_full; }

private:
    // Wakes about every 5 ms. At 12,800 bytes/s that is about 64 bytes per line per wake, more if
    // a wake runs late.
    void Run() {
        const auto start = Clock::now();
        std::uint8_t buf[4096];
        while (!m_stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // Counts from the start of Run, so a line that fell behind is topped up on the next
            // wake. For example, 0.5 s in, each line is due 6,400 bytes.
            const auto due = static_cast<std::uint64_t>(elapsed * kBytesPerSecond);
            for (int u = 0; u < kUarts; ++u) {
                while (m_written[u] < due) {
                    const auto n = std::min<std::uint64_t>(sizeof buf, due - m_written[u]);
                    // Each byte comes from its absolute index, so after a partial write the next
                    // chunk resumes with exactly the right byte.
                    for (std::uint64_t i = 0; i < n; ++i)
                        buf[i] = StreamByte(u, m_written[u] + i);
                    const ssize_t w = write(m_fd[u], buf, n);
                    // The bytes still owed stay owed, because due is cumulative. The next wake
                    // tries that line again.
                    if (w <= 0) {
                        ++m_full; // the line is full: cardsim is behind
                        break;
                    }
                    // Advances only by what the line accepted.
                    m_written[u] += static_cast<std::uint64_t>(w);
                }
            }
        }
    }
    // Starts at -1, so the destructor skips lines that never opened.
    std::array<int, kUarts> m_fd{-1, -1, -1, -1, -1, -1};
    std::array<std::uint64_t, kUarts> m_written{};
    std::uint64_t m_full = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs a nested loop so the dialog's timers and the probe events keep being handled while the
// harness waits.
void RunEventLoopFor(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Checks done between 20 ms slices of the event loop, so the timeout can be overrun by up to one
// slice.
bool RunEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        RunEventLoopFor(std::chrono::milliseconds(20));
    }
    return true;
}

// Accepts uppercase digits only. A lowercase letter gives -1 and makes CheckLog report a bad byte.
int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Reads the hexadecimal log back into six streams and compares each with
// what was written; returns an empty string when all agree.
std::string CheckLog(const QString& log, const Feeder& feeder) {
    // How many bytes of each UART have been read from the log so far. This is also the index of
    // the next expected stream byte.
    std::array<std::uint64_t, kUarts> next{};
    const QString head = QStringLiteral("\r\nUart[");
    qsizetype at = 0;
    while (at < log.size()) {
        // Every block must open with the head plus at least three more characters.
        if (log.mid(at, head.size()) != head || at + head.size() + 3 > log.size())
            return "a block does not start with \"\\r\\nUart[\" at " + std::to_string(at);
        // The head is 7 characters, followed by one digit and "]: ". For example, "\r\nUart[3]: "
        // gives UART 3, and the body starts 11 characters after the block's start.
        const int uart = log[at + head.size()].unicode() - '0';
        if (uart < 0 || uart >= kUarts || log.mid(at + head.size() + 1, 3) != QStringLiteral("]: "))
            return "bad block head at " + std::to_string(at);
        at += head.size() + 4;
        // The body is "XX " triples up to the next "\r" that starts a block. A leftover of fewer
        // than 3 characters then fails the head check.
        while (at + 3 <= log.size() && log[at] != u'\r') {
            const int hi = HexDigit(log[at]);
            const int lo = HexDigit(log[at + 1]);
            if (hi < 0 || lo < 0 || log[at + 2] != u' ')
                return "bad hexadecimal byte at " + std::to_string(at);
            // One UART's bytes may be spread over many blocks interleaved with other UARTs, but
            // their order within that UART must match the stream.
            if (static_cast<std::uint8_t>(hi * 16 + lo) != StreamByte(uart, next[uart]))
                return "UART " + std::to_string(uart) + " byte " + std::to_string(next[uart]) +
                       " differs from what was written";
            ++next[uart];
            at += 3;
        }
    }
    // Catches bytes missing at the end, which the per-byte comparison cannot see.
    for (int u = 0; u < kUarts; ++u) {
        if (next[u] != feeder.Written(u))
            return "UART " + std::to_string(u) + ": " + std::to_string(next[u]) + " of " +
                   std::to_string(feeder.Written(u)) + " bytes in the log";
    }
    return {};
}

int Run(std::chrono::milliseconds idleTime, std::chrono::milliseconds loadTime,
        std::size_t prefill) {
    std::string why;
    // Owns the link and the cardsim process, and outlives everything else in Run.
    testsupport::CardsimOnLink card;
    if (!card.Start("cst", CARDSIM_PATH, {}, &why)) {
        std::printf("cannot start cardsim on a veth link: %s\n", why.c_str());
        return 1;
    }
    VethLink* link = card.link.get();
    CardsimRunner* sim = card.sim.get();
    // The library opens its sockets in the calling thread's namespace.
    if (!link->EnterA()) {
        std::printf("cannot enter the namespace\n");
        return 1;
    }
    // Message boxes raised during the run are recorded here, and each one later fails the run.
    plat::RecordingReporter reporter;
    plat::ScopedReporter scoped(reporter);
    plat::SetAnsiCodePage("UTF-8");
    // Points the by-name load below at the directory holding QORNET_PATH, with system search
    // turned off.
    plat::SetApplicationDirectoryForTesting(std::filesystem::path(QORNET_PATH).parent_path());
    plat::SetSystemSearchForTesting(false);
    InitParamTables();
    g_netLibrary = plat::LoadLibraryByName("QORnet.dll");
    // The import must report exactly 1, or the run stops here.
    if (g_netLibrary == nullptr || ImportNetFunctions() != 1) {
        std::printf("cannot bind libQORnet.so\n");
        return 1;
    }

    int status = 0;
    {
        // The scope ensures the dialog, feeder and prober are gone before the library is freed and
        // the namespace is left.
        CCaddisDlg dlg;
        dlg.Create();
        dlg.Window()->show();
        // If no adapter entry matches the veth interface name, nothing is selected here.
        const QString adapter = QString::fromStdString(link->InterfaceA());
        for (int i = 0; i < dlg.ListCount(IDC_ADAPTER); ++i)
            if (dlg.ListText(IDC_ADAPTER, i) == adapter)
                dlg.ListSelect(IDC_ADAPTER, i);
        dlg.ListSelect(IDC_CARD_ID, 0);
        // The click connects at once. The handle is checked immediately after it.
        qobject_cast<QAbstractButton*>(dlg.Item(IDC_CONNECT))->click();
        if (dlg.m_cardHandle == nullptr) {
            std::printf("the dialog did not connect to cardsim\n");
            return 1;
        }
        // Turns on hexadecimal display, which the log check's parser depends on.
        qobject_cast<QAbstractButton*>(dlg.Item(IDC_CARD_HEX_SHOW))->click();
        bool feederOk = false;
        // Opens the lines now, but nothing is written until Start.
        Feeder feeder(*sim, &feederOk);
        if (!feederOk) {
            std::printf("cannot open the UART lines\n");
            return 1;
        }

        Histogram idle;
        Histogram load;
        ProbeSink sink;
        Prober prober(sink);
        // Each filler is 900,000 characters. For example, --prefill-millions 2 takes three
        // appends, about 2.7 M characters, which overshoots by less than one filler.
        if (prefill > 0) {
            // A log that already holds what hours of traffic would leave.
            const QString filler = QStringLiteral("41 42 43 ").repeated(100000);
            while (dlg.m_cardRxEdit->Length() < prefill)
                dlg.m_cardRxEdit->Append(filler);
            RunEventLoopFor(std::chrono::milliseconds(300));
            std::printf("card log prefilled to %zu characters\n", dlg.m_cardRxEdit->Length());
        }
        RunEventLoopFor(std::chrono::milliseconds(300)); // settle
        // The idle histogram counts only from here, after the settle.
        sink.target = &idle;
        RunEventLoopFor(idleTime);

        // Snapshots taken before the load, so the memory and count figures cover the load alone.
        const double rss0 = harness::ResidentBytes();
        const std::size_t log0 = dlg.m_cardRxEdit->Length();
        // A 32-bit counter. The differences below are cast to 64 bits.
        const std::int32_t total0 = dlg.m_cardRxTotal;
        sink.target = &load;
        // Taken before the feeder starts. It is the origin of the tenths printed by
        // PrintStallsOverTime.
        const auto loadStart = Clock::now();
        feeder.Start();
        RunEventLoopFor(loadTime);
        feeder.Stop();
        // Probes are no longer recorded from here, so the catch-up wait below is excluded from the
        // latency figures.
        sink.target = nullptr;
        const auto expected = feeder.Total();
        // Gives the dialog up to 5 s to count every byte written.
        const bool caughtUp = RunEventLoopUntil(
            [&] { return static_cast<std::uint64_t>(dlg.m_cardRxTotal - total0) >= expected; },
            std::chrono::seconds(5));
        // Read after the catch-up, so the growth includes the bytes that were still in flight.
        const double rss1 = harness::ResidentBytes();
        const std::size_t log1 = dlg.m_cardRxEdit->Length();
        const auto received = static_cast<std::uint64_t>(dlg.m_cardRxTotal - total0);

        std::printf("idle: %llu probes, latency p50 %.2f ms p99 %.2f ms max %.2f ms\n",
                    static_cast<unsigned long long>(idle.Count()), idle.PercentileMs(50),
                    idle.PercentileMs(99), idle.MaxMs());
        std::printf("load: %llu probes, latency p50 %.2f ms p99 %.2f ms max %.2f ms\n",
                    static_cast<unsigned long long>(load.Count()), load.PercentileMs(50),
                    load.PercentileMs(99), load.MaxMs());
        PrintStallsOverTime(sink.stalls, loadStart, loadTime);
        std::printf("load: %llu bytes written in %.1f s (%.0f bytes/s per UART), %llu received,"
                    " line full %llu times\n",
                    static_cast<unsigned long long>(expected),
                    std::chrono::duration<double>(loadTime).count(),
                    static_cast<double>(expected) / kUarts /
                        std::chrono::duration<double>(loadTime).count(),
                    static_cast<unsigned long long>(received),
                    static_cast<unsigned long long>(feeder.FullTimes()));
        std::printf("memory: resident %.1f MB -> %.1f MB while the log grew by %zu characters\n",
                    rss0 / 1e6, rss1 / 1e6, log1 - log0);
        if (!caughtUp || received != expected) {
            std::printf("FAILED: %llu bytes written, %llu arrived\n",
                        static_cast<unsigned long long>(expected),
                        static_cast<unsigned long long>(received));
            status = 1;
        } else if (log0 == 0 && log1 <= 64u * 1000u * 1000u) {
            const std::string problem = CheckLog(dlg.m_cardRxEdit->Text(), feeder);
            std::printf("log check: %s\n",
                        problem.empty() ? "every byte in order" : problem.c_str());
            if (!problem.empty())
                status = 1;
        }
        // Any message box the dialog raised during the run fails the run.
        for (const std::string& text : reporter.Texts()) {
            std::printf("message box: %s\n", text.c_str());
            status = 1;
        }
        // The idle p99 is the baseline and the load p99 is the result.
        harness::Result("ui_event_loop_latency_p99_ms", idle.PercentileMs(99),
                        load.PercentileMs(99));
        // Resident growth divided by log growth. For example, 30 MB over 10 M characters is 3
        // bytes per character. NaN if the log did not grow.
        harness::Result("log_memory_per_char_bytes", harness::kNoBaseline,
                        log1 > log0 ? (rss1 - rss0) / static_cast<double>(log1 - log0)
                                    : std::nan(""));
    }
    // The imports are reset before the library is unloaded, and the namespace is left only after
    // both.
    ResetNetFunctions();
    plat::FreeLibrary(g_netLibrary);
    g_netLibrary = nullptr;
    link->LeaveToOriginal();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const bool brief = options.Flag("--brief");
    double seconds = options.Number("--seconds", brief ? 3 : 30);
    // Without --minutes, the default gives back the same seconds value. If --minutes is given,
    // such as 2, it wins and gives 120 s.
    seconds = options.Number("--minutes", seconds / 60) * 60;
    const double idleSeconds = options.Number("--idle-seconds", brief ? 2 : 5);
    const double prefillMillions = options.Number("--prefill-millions", 0);
    options.Done();
    // Exit code 77 is the skip code used by automake and ctest.
    if (!testsupport::RunningAsRoot()) {
        std::printf("skipped: needs root to create network namespaces\n");
        return 77;
    }
    // The last argument 0 keeps any platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Converts to whole milliseconds and characters. For example, 1.5 s idle becomes 1,500 ms, and
    // a prefill of 0.5 becomes 500,000 characters.
    return Run(std::chrono::milliseconds(static_cast<long long>(idleSeconds * 1000)),
               std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
               static_cast<std::size_t>(prefillMillions * 1e6));
}
