// SPDX-License-Identifier: MIT
// linnet-ttyd measured against what a program gets without it, in the same
// run, over a veth pair with cardsim in namespace B:
//
//   throughput  bytes/s from the card through one port to a program on the
//               daemon's pty, against the bridge example (the callback to
//               standard output); toward the card a port goes at its
//               line's pace, which `line` measures
//   line        bytes/s from a program through the pty out of a card UART
//               that sends in time (cardsim's line timing, 1 KiB transmit
//               buffer) at 115200 and 57600, against the line's capacity;
//               every byte must arrive
//   latency     one 8-byte write on the pty until it leaves cardsim's UART,
//               against one direct Send of the same bytes; median and p99
//   idle        the daemon's processor time with 1,536 ports published and
//               nothing to move, against a process that only loads the
//               library and hears the same cards
//
// Usage: ttyd_wire_bench [--quick] [throughput|line|latency|idle]...
#include "cardsim_runner.h"
#include "linnet_loader.h"
#include "wire_harness.h"

#include <linnet.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchwire;

struct Config {
    size_t throughputBytes = 4 << 20;
    double lineSeconds = 12; // of line time per rate
    int latencySamples = 400;
    int idleSeconds = 10;
};
Config g_cfg;

pid_t Spawn(const std::vector<std::string>& argv, int in = -1, int out = -1, int err = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (in >= 0) {
            dup2(in, 0);
        }
        if (out >= 0) {
            dup2(out, 1);
        }
        const int null = open("/dev/null", O_WRONLY);
        dup2(err >= 0 ? err : null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

bool WaitPath(const std::string& path, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 10; ++i) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            return true;
        }
        SleepUs(10000);
    }
    return false;
}

// Blocking, as a terminal program opens its line, and emptied.
int OpenRaw(const std::string& path) {
    const int fd = testsupport::OpenRawLine(path, 0);
    if (fd >= 0) {
        tcflush(fd, TCIOFLUSH);
    }
    return fd;
}

// cardsim in namespace B, its UARTs under a private folder.
struct Card : Cardsim {
    bool Start(const std::vector<std::string>& extra) {
        return Cardsim::Start(CARDSIM_PATH, extra) && WaitReady(10000);
    }
};

bool SetSpeed(int fd, speed_t speed) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && cfsetspeed(&t, speed) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
}

// linnet-ttyd in this namespace (A), publishing under a private folder.
struct Daemon {
    pid_t pid = -1;
    std::string dir;
    ~Daemon() {
        Stop(pid);
        if (!dir.empty()) {
            [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str());
        }
    }
    bool Start(int links) {
        char tmpl[] = "/tmp/ttyd-bench-runXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        dir = std::string(tmpl) + "/run";
        pid = Spawn({LINNET_TTYD_PATH, "--dir", dir, "--config", "/dev/null"});
        return WaitPath(dir + "/port" + std::to_string(links - 1), 15000);
    }
};

long CpuTicksOf(pid_t pid) {
    char buf[1024] = {};
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    const std::string stat(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stol(f);
        } else if (i == 15) {
            stime = std::stol(f);
        }
    }
    return utime + stime;
}

// Moves `total` bytes from `from` to `to`, the writer at most 32 KiB ahead
// (neither a card nor the library takes an unbounded burst: cardsim keeps
// 64 KiB for a line); bytes/s, or 0
// when they did not all arrive in order.
double Transfer(int from, int to, size_t total) {
    std::vector<uint8_t> data(total);
    std::mt19937 rng(7);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    std::atomic<size_t> received{0};
    const int64_t start = NowNs();
    std::thread writer([&] {
        constexpr size_t kPiece = 8192, kWindow = 32768;
        for (size_t at = 0; at < total; at += kPiece) {
            const int64_t give = NowNs() + 5000000000LL;
            while (at >= received + kWindow && NowNs() < give) {
                SleepUs(50);
            }
            size_t n = std::min(kPiece, total - at);
            const uint8_t* p = data.data() + at;
            while (n > 0) {
                const ssize_t w = write(from, p, n);
                if (w <= 0) {
                    return;
                }
                p += w;
                n -= static_cast<size_t>(w);
            }
        }
    });
    std::vector<uint8_t> got;
    got.reserve(total);
    uint8_t buf[65536];
    while (got.size() < total) {
        pollfd p{to, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) {
            break;
        }
        const ssize_t n = read(to, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
        received = got.size();
    }
    const int64_t took = NowNs() - start;
    writer.join();
    if (got != data) {
        std::fprintf(stderr, "transfer: %zu of %zu bytes arrived%s\n", got.size(), total,
                     got.size() == total ? " out of order" : "");
        return 0;
    }
    return static_cast<double>(total) * 1e9 / static_cast<double>(took);
}

// One 8-byte piece through `write8` until it leaves the UART; microseconds.
std::vector<double> Delays(int uart, const std::function<bool(const uint8_t*)>& write8) {
    std::vector<double> samples;
    uint8_t piece[8] = {'d', 'e', 'l', 'a', 'y', 0, 0, 0};
    uint8_t buf[256];
    for (int i = 0; i < g_cfg.latencySamples; ++i) {
        piece[7] = static_cast<uint8_t>(i);
        const int64_t start = NowNs();
        if (!write8(piece)) {
            return {};
        }
        size_t got = 0;
        while (got < sizeof piece) {
            pollfd p{uart, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                std::fprintf(stderr, "latency: piece %d did not arrive\n", i);
                return {};
            }
            const ssize_t n = read(uart, buf, sizeof buf);
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
        samples.push_back(static_cast<double>(NowNs() - start) / 1000.0);
        SleepUs(2000);
    }
    return samples;
}

// The card link library, loaded as a program that does not link it would.
bool LoadLinnet(testsupport::Linnet* lib) {
    std::string why;
    if (!lib->Load(LINNET_PATH, &why)) {
        std::fprintf(stderr, "%s: %s\n", LINNET_PATH, why.c_str());
        return false;
    }
    return true;
}

// The first port of the first card, once the card is heard; -1 if not.
int FirstPort(const testsupport::Linnet& lib) {
    for (int i = 0; i < 500 && lib.GetCardNum() < 1; ++i) {
        SleepUs(10000);
    }
    return lib.GetCardNum() > 0 ? lib.GetPort4Card(0, 0) : -1;
}

int Throughput() {
    Card card;
    // The program-side speed of both paths, not the line's: cardsim's UART at
    // raw speed, with room for the writers' window.
    if (!card.Start({"--ports", "1", "--line-timing", "off", "--tx-buffer", "65536"})) {
        std::fprintf(stderr, "cardsim did not start\n");
        return 1;
    }
    const int uart = OpenRaw(card.Uart(0, 0));
    // Baseline: the bridge example on port index 0.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return 1;
    }
    pid_t bridge = Spawn({BRIDGE_PATH, "0", "0"}, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::string banner;
    char c;
    while (banner.find("bridging port") == std::string::npos && read(err[0], &c, 1) == 1) {
        banner += c;
    }
    const double bridgeToProgram = Transfer(uart, out[0], g_cfg.throughputBytes);
    close(in[1]);
    Stop(bridge);
    close(out[0]);
    close(err[0]);

    Daemon daemon;
    if (!daemon.Start(1)) {
        std::fprintf(stderr, "linnet-ttyd did not publish the port\n");
        return 1;
    }
    const int link = OpenRaw(daemon.dir + "/port0");
    const double ttydToProgram = Transfer(uart, link, g_cfg.throughputBytes);
    close(link);
    close(uart);
    Figure("ttyd_throughput_to_program", bridgeToProgram, ttydToProgram, "B/s");
    return bridgeToProgram > 0 && ttydToProgram > 0 ? 0 : 1;
}

int Line() {
    Card card;
    if (!card.Start({"--ports", "1", "--tx-buffer", "1024"})) {
        std::fprintf(stderr, "cardsim did not start\n");
        return 1;
    }
    Daemon daemon;
    if (!daemon.Start(1)) {
        std::fprintf(stderr, "linnet-ttyd did not publish the port\n");
        return 1;
    }
    const int uart = OpenRaw(card.Uart(0, 0));
    const int link = OpenRaw(daemon.dir + "/port0");
    int status = 0;
    const struct {
        speed_t speed;
        unsigned baud;
    } rates[] = {{B115200, 115200}, {B57600, 57600}};
    for (const auto& r : rates) {
        if (!SetSpeed(link, r.speed)) {
            return 1;
        }
        SleepUs(200000);                       // the card takes the rate
        const double capacity = r.baud / 10.0; // 8N1: ten bits a byte
        const auto bytes = static_cast<size_t>(capacity * g_cfg.lineSeconds);
        const double rate = Transfer(link, uart, bytes);
        Figure("ttyd_line_" + std::to_string(r.baud), capacity, rate, "B/s");
        status |= rate > 0 ? 0 : 1;
    }
    close(link);
    close(uart);
    return status;
}

int Latency() {
    Card card;
    // The hops' delay, not the line time of the bytes.
    if (!card.Start({"--ports", "1", "--line-timing", "off"})) {
        std::fprintf(stderr, "cardsim did not start\n");
        return 1;
    }
    const int uart = OpenRaw(card.Uart(0, 0));
    const std::vector<double> direct = InChild([&] {
        testsupport::Linnet lib;
        if (!LoadLinnet(&lib)) {
            return std::vector<double>{};
        }
        const int port = FirstPort(lib);
        if (port < 0) {
            return std::vector<double>{};
        }
        SleepUs(1000000); // as the daemon gets below
        return Delays(uart, [&](const uint8_t* p) { return lib.Send(port, p, 8) == 0; });
    });
    Daemon daemon;
    if (!daemon.Start(1)) {
        std::fprintf(stderr, "linnet-ttyd did not publish the port\n");
        return 1;
    }
    const int link = OpenRaw(daemon.dir + "/port0");
    SleepUs(1000000); // past the start: the MAC question, the first settings
    const std::vector<double> viaPty =
        Delays(uart, [&](const uint8_t* p) { return write(link, p, 8) == 8; });
    close(link);
    close(uart);
    if (direct.empty() || viaPty.empty()) {
        return 1;
    }
    Figure("ttyd_latency_median", Median(direct), Median(viaPty), "us");
    Figure("ttyd_latency_p99", Percentile(direct, 99), Percentile(viaPty, 99), "us");
    return 0;
}

int Idle() {
    // 256 cards of six ports: four cardsims of 64 cards (the most one runs).
    constexpr int kCards = 256;
    Card cards[4];
    for (int i = 0; i < 4; ++i) {
        if (!cards[i].Start({"--cards", "64", "--ports", "6", "--mac-base",
                             "02:ca:dd:16:0" + std::to_string(i) + ":00"})) {
            std::fprintf(stderr, "cardsim did not start\n");
            return 1;
        }
    }
    const long hz = sysconf(_SC_CLK_TCK);
    // Baseline: the library alone hearing the same cards.
    const std::vector<double> alone = InChild([&] {
        testsupport::Linnet lib;
        if (!LoadLinnet(&lib)) {
            return std::vector<double>{};
        }
        for (int i = 0; i < 1000 && lib.GetCardNum() < kCards; ++i) {
            SleepUs(10000);
        }
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        SleepUs(static_cast<long>(g_cfg.idleSeconds) * 1000000L);
        getrusage(RUSAGE_SELF, &after);
        auto us = [](const rusage& r) {
            return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
        };
        return std::vector<double>{(us(after) - us(before)) / (g_cfg.idleSeconds * 1e6) * 100.0};
    });
    Daemon daemon;
    if (!daemon.Start(kCards * 6) || alone.empty()) {
        std::fprintf(stderr, "linnet-ttyd did not publish %d ports\n", kCards * 6);
        return 1;
    }
    SleepUs(1500000); // the MAC folders and first settings settle
    const long before = CpuTicksOf(daemon.pid);
    SleepUs(static_cast<long>(g_cfg.idleSeconds) * 1000000L);
    const long after = CpuTicksOf(daemon.pid);
    const double percent =
        static_cast<double>(after - before) / static_cast<double>(hz) / g_cfg.idleSeconds * 100.0;
    Figure("ttyd_idle_cpu_1536_ports", alone[0], percent, "%");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int outer = RunInsideNamespaceA(argc, argv, "tyb");
    if (outer >= 0) {
        return outer;
    }
    signal(SIGPIPE, SIG_IGN);
    if (HasFlag(argc, argv, "--quick")) {
        g_cfg.throughputBytes = 256 << 10;
        g_cfg.lineSeconds = 1.5;
        g_cfg.latencySamples = 40;
        g_cfg.idleSeconds = 2;
    }
    std::vector<std::string> figures;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            figures.emplace_back(argv[i]);
        }
    }
    if (figures.empty()) {
        figures = {"throughput", "line", "latency", "idle"};
    }
    int status = 0;
    for (const auto& f : figures) {
        const int rc = f == "throughput" ? Throughput()
                       : f == "line"     ? Line()
                       : f == "latency"  ? Latency()
                       : f == "idle"     ? Idle()
                                         : 2;
        if (rc != 0) {
            std::fprintf(stderr, "%s failed\n", f.c_str());
            status = 1;
        }
    }
    return status;
}
