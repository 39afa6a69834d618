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
//               against one direct Send of the same bytes; median and p99;
//               and what the daemon adds (its delay less the direct Send's)
//               against one bare pty hop (a write until a reader waiting on
//               the other end has it), measured in the same run
//   recovery    a writer flat out at 115200 while the card falls silent
//               until the daemon finds it away, then speaks again: the time
//               from its return until the UART carries the line's rate,
//               median and worst over the returns (goal: 1 s)
//   idle        the daemon's processor time with 1,536 ports published and
//               nothing to move, against a process that only loads the
//               library and hears the same cards
//
//   streaming   192 ports (32 cards of six) moving bytes both ways at
//               115200: the daemon's processor time per MB moved, against a
//               process that uses the library directly for the same
//               streams; every byte checked in order at its far end
//
// Usage: ttyd_wire_bench [--quick] [throughput|line|latency|recovery|idle|streaming]...
#include "argv.h"
#include "cardsim_runner.h"
#include "linnet_loader.h"
#include "temp_dir.h"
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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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
    double streamSeconds = 10;
    int returns = 20;
};
Config g_cfg;

pid_t Spawn(std::vector<std::string> argv, int in = -1, int out = -1, int err = -1) {
    const std::vector<char*> args = testsupport::ArgvOf(argv);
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
struct Card : CardsimRunner {
    bool Start(const std::vector<std::string>& extra) {
        std::string why;
        if (!StartOnLinkB(CARDSIM_PATH, extra, &why, 10000)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return false;
        }
        return true;
    }
};

bool SetSpeed(int fd, speed_t speed) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && cfsetspeed(&t, speed) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
}

// linnet-ttyd in this namespace (A), publishing under a private folder.
struct Daemon {
    testsupport::TempDir scratch{"ttyd-bench-run"};
    pid_t pid = -1;
    std::string dir;
    // The daemon ends before its folder goes.
    ~Daemon() { Stop(pid); }
    bool Start(int links) {
        if (scratch.path.empty()) {
            return false;
        }
        dir = scratch.path.string() + "/run";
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

// Waits until `n` bytes came out of the UART; the moment the last was read
// (ns), or -1.
int64_t ArrivalOf(int uart, size_t n) {
    uint8_t buf[256];
    size_t got = 0;
    while (got < n) {
        pollfd p{uart, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            return -1;
        }
        const ssize_t r = read(uart, buf, sizeof buf);
        got += r > 0 ? static_cast<size_t>(r) : 0;
    }
    return NowNs();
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

// cardsim with one port that sends in time (1 KiB transmit buffer), the
// daemon publishing it, and both ends of the line opened.
bool OnePortInTime(Card& card, Daemon& daemon, int* uart, int* link) {
    if (!card.Start({"--ports", "1", "--tx-buffer", "1024"})) {
        std::fprintf(stderr, "cardsim did not start\n");
        return false;
    }
    if (!daemon.Start(1)) {
        std::fprintf(stderr, "linnet-ttyd did not publish the port\n");
        return false;
    }
    *uart = OpenRaw(card.Uart(0, 0));
    *link = OpenRaw(daemon.dir + "/port0");
    return *uart >= 0 && *link >= 0;
}

int Line() {
    Card card;
    Daemon daemon;
    int uart = -1;
    int link = -1;
    if (!OnePortInTime(card, daemon, &uart, &link)) {
        return 1;
    }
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

// The floor of what the daemon adds: one 8-byte write on a pty's program
// end until a reader waiting in poll on the other end has read it, with no
// card and no daemon.
class PtyHop {
public:
    PtyHop() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            return;
        }
        m_slave = OpenRaw(ptsname(m_master));
        if (m_slave < 0) {
            return;
        }
        m_reader = std::thread([this] {
            uint8_t buf[256];
            while (!m_stop) {
                pollfd p{m_master, POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && read(m_master, buf, sizeof buf) > 0) {
                    m_readAt = NowNs();
                    m_readAt.notify_one();
                }
            }
        });
    }
    ~PtyHop() {
        m_stop = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        for (int fd : {m_slave, m_master}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    PtyHop(const PtyHop&) = delete;
    PtyHop& operator=(const PtyHop&) = delete;
    bool Ok() const { return m_reader.joinable(); }
    // Microseconds, or -1.
    double Sample() {
        const uint8_t piece[8] = {'h', 'o', 'p', 0, 0, 0, 0, 0};
        m_readAt = 0;
        const int64_t start = NowNs();
        if (write(m_slave, piece, sizeof piece) != sizeof piece) {
            return -1;
        }
        m_readAt.wait(0);
        return static_cast<double>(m_readAt - start) / 1000.0;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::atomic<int64_t> m_readAt{0};
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// The direct Send, in a child that loads the library: on each byte from
// `cmd` it sends 8 bytes to the first port and answers the moment it
// called Send. It answers one byte once the card is heard.
pid_t DirectSender(const int (&cmd)[2], const int (&reply)[2]) {
    const pid_t pid = fork();
    if (pid != 0) {
        close(cmd[0]);
        close(reply[1]);
        return pid;
    }
    // Its ends alone: the parent closing its end of `cmd` ends the loop.
    close(cmd[1]);
    close(reply[0]);
    testsupport::Linnet lib;
    const int port = LoadLinnet(&lib) ? FirstPort(lib) : -1;
    if (port < 0) {
        _exit(1);
    }
    const uint8_t ready = 1;
    [[maybe_unused]] ssize_t w = write(reply[1], &ready, 1);
    uint8_t piece[8] = {'d', 'e', 'l', 'a', 'y', 0, 0, 0};
    for (uint8_t c = 0; read(cmd[0], &c, 1) == 1; ++piece[7]) {
        const int64_t start = NowNs();
        lib.Send(port, piece, sizeof piece);
        w = write(reply[1], &start, sizeof start);
    }
    _exit(0);
}

int Latency() {
    Card card;
    // The hops' delay, not the line time of the bytes.
    if (!card.Start({"--ports", "1", "--line-timing", "off"})) {
        std::fprintf(stderr, "cardsim did not start\n");
        return 1;
    }
    const int uart = OpenRaw(card.Uart(0, 0));
    Daemon daemon;
    if (!daemon.Start(1)) {
        std::fprintf(stderr, "linnet-ttyd did not publish the port\n");
        return 1;
    }
    const int link = OpenRaw(daemon.dir + "/port0");
    int cmd[2], reply[2];
    if (link < 0 || pipe2(cmd, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
        return 1;
    }
    const pid_t sender = DirectSender(cmd, reply);
    uint8_t ready = 0;
    pollfd heard{reply[0], POLLIN, 0};
    PtyHop hop;
    if (poll(&heard, 1, 10000) <= 0 || read(reply[0], &ready, 1) != 1 || !hop.Ok()) {
        std::fprintf(stderr, "latency: the direct sender did not hear the card\n");
        return 1;
    }
    SleepUs(1000000); // past the start: the MAC question, the first settings
    // The three side by side, sample after sample, so that the machine's
    // load of the moment weighs on each alike.
    std::vector<double> direct, viaPty, hops;
    const uint8_t piece[8] = {'d', 'e', 'l', 'a', 'y', 0, 0, 0};
    for (int i = 0; i < g_cfg.latencySamples; ++i) {
        const uint8_t go = 1;
        int64_t sentAt = 0;
        if (write(cmd[1], &go, 1) != 1) {
            return 1;
        }
        const int64_t directAt = ArrivalOf(uart, sizeof piece);
        if (directAt < 0 || read(reply[0], &sentAt, sizeof sentAt) != sizeof sentAt) {
            std::fprintf(stderr, "latency: direct piece %d did not arrive\n", i);
            return 1;
        }
        direct.push_back(static_cast<double>(directAt - sentAt) / 1000.0);
        SleepUs(2000);
        const int64_t writeAt = NowNs();
        const int64_t viaAt =
            write(link, piece, sizeof piece) == sizeof piece ? ArrivalOf(uart, sizeof piece) : -1;
        if (viaAt < 0) {
            std::fprintf(stderr, "latency: piece %d did not arrive through the daemon\n", i);
            return 1;
        }
        viaPty.push_back(static_cast<double>(viaAt - writeAt) / 1000.0);
        SleepUs(2000);
        hops.push_back(hop.Sample());
        SleepUs(2000);
    }
    close(cmd[1]);
    close(reply[0]);
    waitpid(sender, nullptr, 0);
    close(link);
    close(uart);
    Figure("ttyd_latency_median", Median(direct), Median(viaPty), "us");
    Figure("ttyd_latency_p99", Percentile(direct, 99), Percentile(viaPty, 99), "us");
    // What the daemon adds to a direct Send, against the one pty hop it
    // cannot avoid.
    Figure("ttyd_added_latency_median", Median(hops), Median(viaPty) - Median(direct), "us");
    Figure("ttyd_added_latency_p99", Percentile(hops, 99),
           Percentile(viaPty, 99) - Percentile(direct, 99), "us");
    return 0;
}

// Streaming: each of 192 ports (32 cards of six) moves bytes both ways at
// 115200 while the daemon's processor time is read from /proc, per MB moved.
// Baseline: a process that uses the library directly for the same streams
// (Send at the line's pace, a callback per port). Every byte is checked in
// order at its far end.
constexpr int kStreamCards = 32;
constexpr int kStreamPorts = kStreamCards * 6;
constexpr size_t kLineBytesPerSecond = 11520; // 115200 8N1
constexpr int kPaceMs = 20;
constexpr size_t kPerPace = kLineBytesPerSecond * kPaceMs / 1000;

// A stream's bytes: byte i of stream s.
uint8_t StreamByte(int s, uint64_t i) {
    return static_cast<uint8_t>(i * 7 + static_cast<uint64_t>(s) * 13);
}

// One direction of one port: what was written, and what arrived in order.
struct StreamEnd {
    int stream = 0;
    uint64_t written = 0;
    uint64_t arrived = 0;
    uint64_t next = 0; // the place in the stream of the next byte
    uint64_t gaps = 0; // places where bytes were missing or altered
    void Take(const uint8_t* data, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            if (data[k] != StreamByte(stream, next)) {
                // The byte tells its place modulo 256 (7 * 183 = 1 mod 256):
                // the stream goes on from there.
                const auto place =
                    static_cast<uint8_t>((data[k] - static_cast<uint8_t>(stream * 13)) * 183);
                next += static_cast<uint8_t>(place - static_cast<uint8_t>(next));
                ++gaps;
            }
            ++next;
        }
        arrived += n;
    }
};

// The library-alone child's callbacks: what each port heard, by global port.
std::vector<StreamEnd>* g_heard = nullptr;
std::vector<int>* g_streamOf = nullptr;

std::string StreamMac(int card) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:ca:dd:17:%02x:%02x", card >> 8, card & 0xff);
    return mac;
}

// Writes each fd in `to` its pace's share and reads every fd in `from`
// until `seconds` have passed; the UARTs' side of both phases, and the
// programs' side of the daemon's.
void Pump(std::vector<int>& paced, std::vector<StreamEnd*>& pacedEnds, std::vector<int>& free,
          std::vector<StreamEnd*>& freeEnds, std::vector<int>& readers,
          std::vector<StreamEnd*>& readerEnds, double seconds) {
    std::vector<uint8_t> buf(65536);
    const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
    int64_t nextPace = NowNs();
    std::vector<pollfd> polls;
    while (NowNs() < end) {
        if (NowNs() >= nextPace) {
            // Late, it does not catch up: a burst would overrun the card's
            // transmit buffer, which a line never does.
            nextPace = std::max<int64_t>(nextPace + kPaceMs * 1000000LL, NowNs());
            for (size_t i = 0; i < paced.size(); ++i) {
                StreamEnd& e = *pacedEnds[i];
                uint8_t piece[kPerPace + 1];
                for (size_t k = 0; k < kPerPace; ++k) {
                    piece[k] = StreamByte(e.stream, e.written + k);
                }
                const ssize_t w = write(paced[i], piece, kPerPace);
                e.written += w > 0 ? static_cast<uint64_t>(w) : 0;
            }
        }
        polls.clear();
        for (int fd : readers) {
            polls.push_back({fd, POLLIN, 0});
        }
        for (int fd : free) {
            polls.push_back({fd, POLLOUT, 0});
        }
        const int wait = static_cast<int>(std::max<int64_t>(0, (nextPace - NowNs()) / 1000000));
        if (poll(polls.data(), polls.size(), wait) <= 0) {
            continue;
        }
        for (size_t i = 0; i < readers.size(); ++i) {
            if ((polls[i].revents & POLLIN) != 0) {
                const ssize_t n = read(readers[i], buf.data(), buf.size());
                if (n > 0) {
                    readerEnds[i]->Take(buf.data(), static_cast<size_t>(n));
                }
            }
        }
        for (size_t i = 0; i < free.size(); ++i) {
            if ((polls[readers.size() + i].revents & POLLOUT) != 0) {
                StreamEnd& e = *freeEnds[i];
                uint8_t piece[1024];
                for (size_t k = 0; k < sizeof piece; ++k) {
                    piece[k] = StreamByte(e.stream, e.written + k);
                }
                const ssize_t w = write(free[i], piece, sizeof piece);
                e.written += w > 0 ? static_cast<uint64_t>(w) : 0;
            }
        }
    }
}

// Sums over the ends: bytes that arrived, and bytes written that did not
// arrive in order.
std::pair<uint64_t, uint64_t> Tally(const std::vector<StreamEnd>& ends) {
    uint64_t arrived = 0, lost = 0;
    for (const StreamEnd& e : ends) {
        arrived += e.arrived;
        lost += e.written > e.arrived ? e.written - e.arrived : e.arrived - e.written;
    }
    return {arrived, lost};
}

uint64_t Gaps(const std::vector<StreamEnd>& ends) {
    uint64_t gaps = 0;
    for (const StreamEnd& e : ends) {
        gaps += e.gaps;
    }
    return gaps;
}

// The sum of one count over the ports of the daemon's status file.
uint64_t StatusSum(const std::string& dir, const std::string& count) {
    std::ifstream in(dir + "/status");
    uint64_t sum = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" " + count + "=");
        if (at != std::string::npos) {
            sum += std::strtoull(line.c_str() + at + count.size() + 2, nullptr, 10);
        }
    }
    return sum;
}

// The library alone, in a child: Send at the pace on every port, a callback
// per port that checks what it gets. Answers its processor seconds and the
// bytes moved both ways in its window, then all its callbacks heard, of
// the places where bytes were missing, and all it sent.
std::vector<double> LibraryAlone(double seconds) {
    testsupport::Linnet lib;
    if (!LoadLinnet(&lib)) {
        return {};
    }
    for (int i = 0; i < 1000 && lib.GetCardNum() < kStreamCards; ++i) {
        SleepUs(10000);
    }
    std::vector<StreamEnd> heard(kStreamPorts);
    std::vector<int> ports(kStreamPorts, -1), streamOf(1 << 16, -1);
    for (int c = 0; c < lib.GetCardNum(); ++c) {
        uint8_t mac[6] = {};
        const int first = lib.GetPort4Card(c, 0);
        if (lib.LinnetGetCardMac(first, mac) != 0) {
            continue;
        }
        const int index = mac[4] * 256 + mac[5];
        for (int i = 0; i < 6 && index < kStreamCards; ++i) {
            const int k = index * 6 + i;
            ports[k] = lib.GetPort4Card(c, i);
            streamOf[static_cast<size_t>(ports[k])] = k;
            heard[k].stream = kStreamPorts + k;
        }
    }
    g_heard = &heard;
    g_streamOf = &streamOf;
    for (int k = 0; k < kStreamPorts; ++k) {
        if (ports[k] < 0) {
            return {};
        }
        lib.SetCallback(
            ports[k],
            [](uint32_t port, const uint8_t* data, int32_t n) {
                (*g_heard)[static_cast<size_t>((*g_streamOf)[port])].Take(data,
                                                                          static_cast<size_t>(n));
            },
            static_cast<uint32_t>(ports[k]));
    }
    // A torn read of a counter by this thread only blurs the figure.
    auto heardNow = [&] {
        uint64_t n = 0;
        for (const StreamEnd& e : heard) {
            n += e.arrived;
        }
        return n;
    };
    rusage before{}, after{};
    const uint64_t heardBefore = heardNow();
    getrusage(RUSAGE_SELF, &before);
    std::vector<uint64_t> sent(kStreamPorts, 0);
    const int64_t start = NowNs();
    for (int64_t next = start; next < start + static_cast<int64_t>(seconds * 1e9);
         next = std::max<int64_t>(next + kPaceMs * 1000000LL, NowNs())) {
        SleepUs(std::max<long>(0, static_cast<long>((next - NowNs()) / 1000)));
        for (int k = 0; k < kStreamPorts; ++k) {
            uint8_t piece[kPerPace];
            for (size_t b = 0; b < kPerPace; ++b) {
                piece[b] = StreamByte(k, sent[k] + b);
            }
            if (lib.Send(ports[k], piece, static_cast<int32_t>(kPerPace)) == 0) {
                sent[k] += kPerPace;
            }
        }
    }
    getrusage(RUSAGE_SELF, &after);
    const uint64_t heardInWindow = heardNow() - heardBefore;
    SleepUs(3000000); // the UARTs' last bytes arrive
    for (int k = 0; k < kStreamPorts; ++k) {
        lib.SetCallback(ports[k], nullptr, 0);
    }
    auto us = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    uint64_t arrived = 0, gaps = 0, sentAll = 0;
    for (int k = 0; k < kStreamPorts; ++k) {
        arrived += heard[k].arrived;
        gaps += heard[k].gaps;
        sentAll += sent[k];
    }
    return {(us(after) - us(before)) / 1e6, static_cast<double>(sentAll + heardInWindow),
            static_cast<double>(arrived), static_cast<double>(gaps), static_cast<double>(sentAll)};
}

// Whether the daemon's status file says port0 is `state`.
bool PortIs(const std::string& dir, const char* state, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 20; ++i) {
        std::ifstream in(dir + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("port0 ", 0) == 0 && line.find(state) != std::string::npos) {
                return true;
            }
        }
        SleepUs(20000);
    }
    return false;
}

int Recovery() {
    Card card;
    Daemon daemon;
    int uart = -1;
    int link = -1;
    if (!OnePortInTime(card, daemon, &uart, &link) || !SetSpeed(link, B115200)) {
        return 1;
    }
    constexpr double kLine = 11520.0; // bytes a second at 115200 8N1
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::vector<uint8_t> piece(1024, 'r');
        while (!stop && write(link, piece.data(), piece.size()) > 0) {
        }
    });
    // When each byte count was reached at the UART.
    std::vector<std::pair<int64_t, size_t>> arrivals;
    std::mutex mu;
    std::thread reader([&] {
        uint8_t buf[4096];
        size_t total = 0;
        while (!stop) {
            pollfd p{uart, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(uart, buf, sizeof buf);
                if (n > 0) {
                    total += static_cast<size_t>(n);
                    std::lock_guard<std::mutex> lock(mu);
                    arrivals.emplace_back(NowNs(), total);
                }
            }
        }
    });
    SleepUs(1000000);
    std::vector<int64_t> returns;
    for (int i = 0; i < g_cfg.returns; ++i) {
        if (!card.Signal(SIGUSR1) || !PortIs(daemon.dir, " offline ", 5000)) {
            std::fprintf(stderr, "recovery: the card was not found away\n");
            break;
        }
        const int64_t back = NowNs();
        if (!card.Signal(SIGUSR2)) {
            break;
        }
        returns.push_back(back);
        SleepUs(2000000);
    }
    stop = true;
    // The pty holds the writer; closing the UART's far end is not needed,
    // the line drains it within a second.
    writer.join();
    reader.join();
    close(link);
    close(uart);
    // A return is over when a 200 ms window from then on carries 90 % of
    // the line's rate.
    constexpr int64_t kWindow = 200000000;
    auto bytesAt = [&](int64_t t) {
        size_t n = 0;
        for (const auto& [when, total] : arrivals) {
            if (when > t) {
                break;
            }
            n = total;
        }
        return n;
    };
    std::vector<double> recovery;
    for (const int64_t back : returns) {
        for (int64_t t = back; t < back + 2000000000LL; t += 10000000) {
            const double carried = static_cast<double>(bytesAt(t + kWindow) - bytesAt(t));
            if (carried >= 0.9 * kLine * 0.2) {
                recovery.push_back(static_cast<double>(t - back) / 1e6);
                break;
            }
        }
    }
    if (recovery.size() != returns.size() || returns.size() != static_cast<size_t>(g_cfg.returns)) {
        std::fprintf(stderr, "recovery: line rate back after %zu of %d returns\n", recovery.size(),
                     g_cfg.returns);
        return 1;
    }
    Figure("ttyd_recovery_p50", Median(recovery), "ms");
    Figure("ttyd_recovery_max", *std::max_element(recovery.begin(), recovery.end()), "ms");
    return 0;
}

int Streaming() {
    Card card;
    // A transmit buffer that takes a pace's jitter on a loaded machine.
    if (!card.Start({"--cards", std::to_string(kStreamCards), "--ports", "6", "--mac-base",
                     StreamMac(0), "--tx-buffer", "4096"})) {
        std::fprintf(stderr, "cardsim did not start\n");
        return 1;
    }
    const double seconds = g_cfg.streamSeconds;
    std::vector<int> uarts;
    for (int c = 0; c < kStreamCards; ++c) {
        for (int i = 0; i < 6; ++i) {
            uarts.push_back(OpenRaw(card.Uart(c, i)));
            if (uarts.back() < 0 || fcntl(uarts.back(), F_SETFL, O_NONBLOCK) != 0) {
                return 1;
            }
        }
    }
    std::vector<int> none;
    std::vector<StreamEnd*> noEnds;
    auto ends = [](std::vector<StreamEnd>& v, int first) {
        std::vector<StreamEnd*> out;
        for (size_t k = 0; k < v.size(); ++k) {
            v[k].stream = first + static_cast<int>(k);
            out.push_back(&v[k]);
        }
        return out;
    };

    // Baseline: the parent is the UARTs' side while the child runs.
    std::vector<StreamEnd> toCard(kStreamPorts), toProgram(kStreamPorts);
    std::vector<StreamEnd*> toCardEnds = ends(toCard, 0);
    std::vector<StreamEnd*> toProgramEnds = ends(toProgram, kStreamPorts);
    ChildRun child = SpawnChild([&] { return LibraryAlone(seconds); });
    SleepUs(1000000); // the child hears the cards
    Pump(uarts, toProgramEnds, none, noEnds, uarts, toCardEnds, seconds + 0.5);
    Pump(none, noEnds, none, noEnds, uarts, toCardEnds, 2.0);
    const std::vector<double> direct = CollectChild(child);
    if (direct.size() != 5) {
        std::fprintf(stderr, "streaming: the library alone did not run\n");
        return 1;
    }
    const uint64_t uartArrived = Tally(toCard).first;
    uint64_t uartWritten = 0;
    for (const StreamEnd& e : toProgram) {
        uartWritten += e.written;
    }
    // Its sends that did not reach a UART, and the UARTs' bytes its
    // callbacks did not get.
    const double lostBaseline = std::abs(direct[4] - static_cast<double>(uartArrived)) +
                                std::abs(static_cast<double>(uartWritten) - direct[2]);
    const double gapsBaseline = static_cast<double>(Gaps(toCard)) + direct[3];
    const double directCpuPerMb = direct[0] / (direct[1] / 1e6);

    // The daemon: programs on its ptys write as fast as it takes them (it
    // paces them) and read; the UARTs as before.
    Daemon daemon;
    if (!daemon.Start(kStreamPorts)) {
        std::fprintf(stderr, "linnet-ttyd did not publish %d ports\n", kStreamPorts);
        return 1;
    }
    SleepUs(1500000); // the MAC folders
    std::vector<int> links;
    for (int c = 0; c < kStreamCards; ++c) {
        for (int i = 0; i < 6; ++i) {
            links.push_back(OpenRaw(daemon.dir + "/" + StreamMac(c) + "/port" + std::to_string(i)));
            if (links.back() < 0 || fcntl(links.back(), F_SETFL, O_NONBLOCK) != 0) {
                std::fprintf(stderr, "streaming: cannot open the daemon's links\n");
                return 1;
            }
        }
    }
    std::vector<StreamEnd> viaCard(kStreamPorts), viaProgram(kStreamPorts);
    std::vector<StreamEnd*> viaCardEnds = ends(viaCard, 0);
    std::vector<StreamEnd*> viaProgramEnds = ends(viaProgram, kStreamPorts);
    std::vector<int> readers = uarts;
    readers.insert(readers.end(), links.begin(), links.end());
    std::vector<StreamEnd*> readerEnds = viaCardEnds;
    readerEnds.insert(readerEnds.end(), viaProgramEnds.begin(), viaProgramEnds.end());
    Pump(uarts, viaProgramEnds, links, viaCardEnds, readers, readerEnds, 1.0); // warm
    const uint64_t before = Tally(viaCard).first + Tally(viaProgram).first;
    const long ticksBefore = CpuTicksOf(daemon.pid);
    Pump(uarts, viaProgramEnds, links, viaCardEnds, readers, readerEnds, seconds);
    const long ticksAfter = CpuTicksOf(daemon.pid);
    const uint64_t moved = Tally(viaCard).first + Tally(viaProgram).first - before;
    // The writers stop; what they wrote arrives (a pty full at 115200: 2 s).
    Pump(none, noEnds, none, noEnds, readers, readerEnds, 4.0);
    const uint64_t lost = Tally(viaCard).second + Tally(viaProgram).second;
    const uint64_t gaps = Gaps(viaCard) + Gaps(viaProgram);
    const uint64_t cardLost = StatusSum(daemon.dir, "card-lost");
    for (int fd : links) {
        close(fd);
    }
    for (int fd : uarts) {
        close(fd);
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const double daemonCpu =
        static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(hz);
    const double mb = static_cast<double>(moved) / 1e6;
    // lost: bytes that never arrived, at the gaps named; card_lost: what
    // the card reported its lines could not take.
    char extra[200];
    std::snprintf(extra, sizeof extra,
                  "mb=%.2f lost=%llu gaps=%llu card_lost=%llu lost_baseline=%.0f "
                  "gaps_baseline=%.0f",
                  mb, static_cast<unsigned long long>(lost), static_cast<unsigned long long>(gaps),
                  static_cast<unsigned long long>(cardLost), lostBaseline, gapsBaseline);
    // Processor milliseconds per MB moved, the daemon's against the
    // library's alone; and the daemon's share of a core.
    Figure("ttyd_cpu_per_mb_192_ports", directCpuPerMb * 1000.0, daemonCpu / mb * 1000.0, "ms/MB",
           extra);
    Figure("ttyd_cpu_192_ports", daemonCpu / seconds * 100.0, "%");
    // A loss is reported with the figure (lost=): on a machine loaded past
    // what cardsim's 192 lines keep up with, the card drops bytes itself.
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
        g_cfg.streamSeconds = 2;
        g_cfg.returns = 2;
    }
    std::vector<std::string> figures;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            figures.emplace_back(argv[i]);
        }
    }
    if (figures.empty()) {
        figures = {"throughput", "line", "latency", "recovery", "idle", "streaming"};
    }
    int status = 0;
    for (const auto& f : figures) {
        const int rc = f == "throughput"  ? Throughput()
                       : f == "line"      ? Line()
                       : f == "latency"   ? Latency()
                       : f == "recovery"  ? Recovery()
                       : f == "idle"      ? Idle()
                       : f == "streaming" ? Streaming()
                                          : 2;
        if (rc != 0) {
            std::fprintf(stderr, "%s failed\n", f.c_str());
            status = 1;
        }
    }
    return status;
}
