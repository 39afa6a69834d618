// SPDX-License-Identifier: MIT
// Bytes per second that the PC port panel receives through a pseudo-terminal
// driven at full speed, against picocom reading the same kind of pty in the
// same run. The writer is never paced: a full pty holds it back, so nothing
// can be lost, and each run checks that every byte arrived, in order and
// unchanged (the panel's log against what was written, picocom's output
// likewise). The panel runs as in the program: dialog shown, user-interface
// thread asleep in its event loop between events.
#include "harness.h"
#include "pty_pair.h"

#include "CaddisDlg.h"
#include "SerialPort.h"
#include "resource.h"

#include "platform/CodePage.h"
#include "platform/ReceiveLog.h"
#include "platform/SerialPortList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: caddis_pc_rate_harness [--brief] [--kilobytes N] [--rounds N]\n"
    "  Writes N kB (default 1024) into a pseudo-terminal as fast as it takes them,\n"
    "  read by picocom and by the PC port panel in turn, each round (default 3).\n"
    "  --brief   a quick run (64 kB, one round) that only checks the harness works\n";

// A pty pair in raw mode; the harness keeps the slave open so that the line
// stays up between readers.
struct Pty : testsupport::PtyPair {
    Pty() : testsupport::PtyPair(Slave::KeepRaw) {}
};

// Printable text, so the panel's text log must equal it character for character.
std::string Pattern(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(0x21 + (i * 7 + i / 94) % 94);
    return bytes;
}

// Writes everything, blocking while the pty is full.
void WriteAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            write(fd, bytes.data() + sent, std::min<std::size_t>(4096, bytes.size() - sent));
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
    }
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- picocom ----------------------------------------------------------------------

// picocom on the pty's slave, its terminal a pty of its own, its output a pipe.
// Returns bytes per second, or a negative value when the run failed.
double PicocomRun(const std::string& bytes) {
    Pty line;
    Pty terminal;
    int out[2];
    if (line.path.empty() || terminal.path.empty() || pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own: picocom ends by signalling its whole group.
        setsid();
        dup2(terminal.slave, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        execlp("picocom", "picocom", "-q", "--nolock", "-b", "921600", "--imap", "", "--omap", "",
               "--emap", "", line.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    std::string got;
    char buf[65536];
    auto readFor = [&](int timeoutMs) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    // picocom is reading once a byte written to the line comes out.
    bool live = false;
    for (int i = 0; i < 100 && !live; ++i) {
        if (write(line.master, "!", 1) != 1)
            break;
        live = readFor(50);
    }
    while (readFor(100)) {
    }
    got.clear();
    double rate = -1;
    if (live) {
        const auto start = Clock::now();
        std::thread writer(WriteAll, line.master, std::cref(bytes));
        while (got.size() < bytes.size() && readFor(5000)) {
        }
        const auto end = Clock::now();
        writer.join();
        if (got == bytes)
            rate = static_cast<double>(bytes.size()) / Seconds(end - start);
        else
            std::printf("picocom: %zu of %zu bytes arrived, %s\n", got.size(), bytes.size(),
                        got.size() == bytes.size() ? "changed" : "some missing");
    } else {
        std::printf("picocom did not start reading (is it installed?)\n");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return rate;
}

// ---- the PC port panel --------------------------------------------------------------

// Runs the event loop until done() holds or the time is up; checks every 5 ms.
bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer check;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) {
            ok = true;
            loop.quit();
        } else if (Clock::now() > deadline) {
            loop.quit();
        }
    });
    check.start(5);
    loop.exec();
    return ok;
}

double PanelRun(const std::string& bytes) {
    Pty line;
    if (line.path.empty())
        return -1;
    CCaddisDlg dlg;
    dlg.Create();
    dlg.Window()->show();
    const uint32_t number = plat::PortNumberForPath(line.path);
    const int position = dlg.ListAdd(IDC_PC_PORT, QString::fromStdString(line.path));
    dlg.ListSetData(IDC_PC_PORT, position, static_cast<std::intptr_t>(number));
    dlg.ListSelect(IDC_PC_PORT, position);
    qobject_cast<QAbstractButton*>(dlg.Item(IDC_PC_OPEN))->click();
    if (!dlg.m_serialPort->IsPortOpen()) {
        std::printf("the PC port panel could not open %s\n", line.path.c_str());
        return -1;
    }
    QCoreApplication::processEvents();

    const auto start = Clock::now();
    Clock::time_point handedOver{};
    std::thread writer(WriteAll, line.master, std::cref(bytes));
    // The rate is taken when the last byte has been handed to the panel; the
    // drain into the log follows on kPcDrainTimer and is checked after.
    const bool all = RunLoopUntil(
        [&] {
            if (dlg.m_pcRxWritten < bytes.size())
                return false;
            handedOver = Clock::now();
            return true;
        },
        120000);
    writer.join();
    RunLoopUntil([&] { return dlg.m_pcRxTotal >= static_cast<int32_t>(bytes.size()); }, 2000);
    const QString text = dlg.m_pcRxEdit->Text();
    const bool intact =
        all && text == QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (!intact)
        std::printf("panel: %u of %zu bytes handed over, total %d, log of %lld characters %s\n",
                    dlg.m_pcRxWritten, bytes.size(), dlg.m_pcRxTotal,
                    static_cast<long long>(text.size()),
                    text.size() == static_cast<qsizetype>(bytes.size()) ? "differs" : "");
    qobject_cast<QAbstractButton*>(dlg.Item(IDC_PC_OPEN))->click();
    return intact ? static_cast<double>(bytes.size()) / Seconds(handedOver - start) : -1;
}

} // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const bool brief = options.Flag("--brief");
    const auto kilobytes = options.Number("--kilobytes", brief ? 64 : 1024);
    const int rounds = static_cast<int>(options.Number("--rounds", brief ? 1 : 3));
    options.Done();

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    plat::SetAnsiCodePage("UTF-8");
    const std::string bytes = Pattern(static_cast<std::size_t>(kilobytes * 1024));

    std::vector<double> picocom;
    std::vector<double> panel;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        const double p = PicocomRun(bytes);
        const double c = PanelRun(bytes);
        std::printf("round %d: %zu bytes, picocom %.0f bytes/s, PC port panel %.0f bytes/s\n",
                    round + 1, bytes.size(), p, c);
        std::fflush(stdout);
        failed = failed || c < 0;
        if (p > 0)
            picocom.push_back(p);
        if (c > 0)
            panel.push_back(c);
    }
    harness::Result("pc_port_receive_bytes_per_s",
                    picocom.empty() ? harness::kNoBaseline : harness::Median(picocom),
                    panel.empty() ? 0.0 : harness::Median(panel));
    return failed ? 1 : 0;
}
