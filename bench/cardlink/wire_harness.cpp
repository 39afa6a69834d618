/*
 * Provides the shared pieces of the link benchmarks. RunInsideNamespaceA starts this program again
 * inside namespace A and passes the link's names in environment variables; Cardsim::Start reads
 * namespace B and its interface from those variables. RawSocket opens a packet socket inside a
 * chosen namespace. SpawnChild forks a measuring body that returns its samples as raw doubles over
 * a pipe, and CollectChild reads them to end of file before reaping the child. Percentile, Figure
 * and HasFlag summarize the samples, print them and read the arguments.
 */
#include "wire_harness.h"

#include "veth_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace benchwire {

namespace {

// readlink does not NUL-terminate, so the string is built from the returned length; a failure
// gives an empty path.
std::string SelfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void SleepUs(long us) {
    // Splits microseconds into the timespec fields, e.g. 1500000 becomes 1 s and 500000000 ns.
    timespec nap{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&nap, nullptr);
}

int RunInsideNamespaceA(int argc, char** argv, const char* tag) {
    // The marker is present only in the run started below, so -1 tells main to measure rather than
    // create another link.
    if (!Env("BENCH_WIRE_CHILD").empty()) {
        alarm(600); // a hung inner run must not outlive the outer one
        return -1;
    }
    if (!testsupport::RunningAsRoot()) {
        std::fprintf(stderr, "skipped: needs root to create network namespaces and a veth pair\n");
        return kSkipped;
    }
    std::string why;
    auto link = testsupport::VethLink::Create(tag, &why);
    if (!link) {
        std::fprintf(stderr, "cannot create the link: %s\n", why.c_str());
        return 1;
    }
    // Set before spawning so the inner run inherits them; only the marker is removed afterwards,
    // since the child already holds its copy.
    setenv("BENCH_WIRE_CHILD", "1", 1);
    setenv("BENCH_WIRE_NS_B", link->NamespaceB().c_str(), 1);
    setenv("BENCH_WIRE_IF_A", link->InterfaceA().c_str(), 1);
    setenv("BENCH_WIRE_IF_B", link->InterfaceB().c_str(), 1);
    // argv[0] is replaced by the resolved executable, so the inner run starts the same binary
    // however this one was invoked.
    std::vector<std::string> args = {SelfPath()};
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    const pid_t pid = link->SpawnInA(args);
    unsetenv("BENCH_WIRE_CHILD");
    if (pid <= 0) {
        std::fprintf(stderr, "cannot start the run inside namespace A\n");
        return 1;
    }
    return testsupport::WaitChild(pid);
}

RawSocket::~RawSocket() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool RawSocket::Open(const std::string& ns, const std::string& iface, uint16_t etherType,
                     std::string* why) {
    // Keeps a handle on the caller's namespace so the thread can return to it after the socket
    // exists; the socket stays in the namespace it was created in.
    int home = -1;
    if (!ns.empty()) {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            close(target);
        }
        if (!entered) {
            *why = "cannot enter namespace " + ns;
            if (home >= 0) {
                close(home);
            }
            return false;
        }
    }
    // Created while inside the target namespace, so if_nametoindex below resolves the name there.
    m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(etherType);
    addr.sll_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    // Fails when the socket is missing, the interface is unknown (index 0) or bind fails.
    bool ok = m_fd >= 0 && addr.sll_ifindex > 0 &&
              bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ifreq req{};
    std::strncpy(req.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    // The MAC is copied only when every earlier step succeeded.
    ok = ok && ioctl(m_fd, SIOCGIFHWADDR, &req) == 0;
    if (ok) {
        std::memcpy(m_mac.data(), req.ifr_hwaddr.sa_data, 6);
    }
    // Runs on failure too, so the thread never stays in the other namespace.
    if (home >= 0) {
        setns(home, CLONE_NEWNET);
        close(home);
    }
    if (!ok) {
        *why = "cannot open a packet socket on " + iface;
    }
    return ok;
}

bool RawSocket::Send(const std::vector<uint8_t>& frame) const {
    return send(m_fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

ssize_t RawSocket::Receive(uint8_t* buf, size_t size, int timeoutMs) const {
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000LL;
    for (;;) {
        const int64_t left = deadline - NowNs();
        if (left < 0) {
            return -1;
        }
        pollfd p{m_fd, POLLIN, 0};
        // Adds 1 ms so that less than a millisecond left still waits (0.4 ms becomes 1 ms) instead
        // of polling with 0; a timeout or error loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left / 1000000LL) + 1) <= 0) {
            continue;
        }
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(m_fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A packet socket also sees the frames it sent itself; those are skipped.
        if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) {
            return n;
        }
    }
}

Cardsim::~Cardsim() {
    if (m_pid > 0) {
        testsupport::StopChild(m_pid, 3000);
    }
    if (!m_dir.empty()) {
        // The path is single-quoted for the shell; the command's result is ignored.
        const std::string cmd = "rm -rf '" + m_dir + "'";
        [[maybe_unused]] const int rc = std::system(cmd.c_str());
    }
}

bool Cardsim::Start(const std::string& program, const std::vector<std::string>& extraArgs) {
    // mkdtemp replaces the six X characters in place, so the buffer must be writable.
    char tmpl[] = "/tmp/wire-benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    m_dir = tmpl;
    // ip netns exec runs the program inside namespace B on interface B, with its ptys and ready
    // file under the private directory.
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     Env("BENCH_WIRE_NS_B"),
                                     program,
                                     "-i",
                                     Env("BENCH_WIRE_IF_B"),
                                     "--pty-dir",
                                     m_dir + "/pty",
                                     "--ready-file",
                                     m_dir + "/ready"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        execvp(argv[0], argv.data());
        // 127 reports that exec failed.
        _exit(127);
    }
    return m_pid > 0;
}

bool Cardsim::WaitReady(int timeoutMs) const {
    const std::string ready = m_dir + "/ready";
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000LL;
    // Checks for the ready file every 5 ms until the deadline.
    while (access(ready.c_str(), F_OK) != 0) {
        if (NowNs() > deadline) {
            return false;
        }
        SleepUs(5000);
    }
    return true;
}

ChildRun SpawnChild(const std::function<std::vector<double>()>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::vector<double> samples = body();
        // The samples cross the pipe as their raw bytes, which is valid only because both ends are
        // the same binary on one machine.
        const auto* p = reinterpret_cast<const char*>(samples.data());
        size_t left = samples.size() * sizeof(double);
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) {
                _exit(1);
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the destructors and exit handlers of state inherited from the parent.
        _exit(0);
    }
    // The parent closes its write end so that read returns end of file once the child's copy
    // closes.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

std::vector<double> CollectChild(ChildRun run) {
    if (run.pid <= 0) {
        return {};
    }
    std::vector<char> bytes;
    char buf[65536];
    ssize_t n;
    // Draining before waitpid matters: a child blocked on a full pipe would never exit.
    while ((n = read(run.fd, buf, sizeof buf)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    close(run.fd);
    int status = 0;
    waitpid(run.pid, &status, 0);
    // A signal or a nonzero exit discards whatever was received.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    // A trailing partial double is dropped.
    std::vector<double> samples(bytes.size() / sizeof(double));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(double));
    return samples;
}

std::vector<double> InChild(const std::function<std::vector<double>()>& body) {
    return CollectChild(SpawnChild(body));
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    // Nearest rank: with 400 samples, p99 gives ceil(396) - 1 = 395; a median of 4 gives index 1,
    // the lower middle value.
    const auto at = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

double Median(std::vector<double> v) {
    return Percentile(std::move(v), 50.0);
}

void Figure(const std::string& key, double baseline, double measured, const char* unit) {
    std::printf("FIGURE %s baseline=%.6g measured=%.6g unit=%s\n", key.c_str(), baseline, measured,
                unit);
    std::fflush(stdout);
}

void Figure(const std::string& key, double measured, const char* unit) {
    std::printf("FIGURE %s measured=%.6g unit=%s\n", key.c_str(), measured, unit);
    std::fflush(stdout);
}

bool HasFlag(int argc, char** argv, const char* flag) {
    // Starts at 1 so the program name never matches a flag.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace benchwire
