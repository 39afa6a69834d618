/*
 * Runs each wire test twice and gives its inner run the pieces it needs. RunInsideNamespaceA,
 * called at the top of a test body, builds a veth pair in the outer run. It hands namespace B and
 * both interface names to a re-executed copy of this binary through environment variables, then
 * waits for that copy, which returns true so the body proceeds. In the inner run, Linnet binds the
 * library's exports through dlopen, and RawPeer enters namespace B only long enough to open a
 * packet socket on interface B. Cardsim starts the simulator in B with `ip netns exec` and counts
 * as ready once its ready file exists.
 */
#include "wire_support.h"

#include "veth_link.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace cardlinktest {

namespace {

// The packet socket is opened and bound with this EtherType, so only frames of this type reach
// RawPeer.
constexpr uint16_t kEtherType = 0xA55A;

// Resolves the running executable through /proc so the outer run can exec this same binary;
// readlink writes no terminator, so the returned length n builds the string, and a failure yields
// an empty string.
std::string SelfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Stores the export cast to the member's function-pointer type and reports whether dlsym found it,
// which lets Load chain the lookups with && and stop at the first missing name.
template <typename Fn> bool Bind(void* handle, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(handle, name));
    return *out != nullptr;
}

} // namespace

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // getenv's pointer is copied into the returned string at once, so later setenv or unsetenv
    // calls cannot invalidate it.
    return v != nullptr ? v : fallback;
}

bool InNamespaceChild() {
    return std::getenv("LINNET_WIRE_CHILD") != nullptr;
}

bool RunInsideNamespaceA() {
    if (InNamespaceChild()) {
        alarm(90); // a hung inner run must not outlive the outer one
        return true;
    }
    // GTEST_SKIP expands to a return statement, so wrapping it in a lambda records the skip
    // without returning from this bool function; false then keeps the caller from running the
    // body.
    if (!testsupport::RunningAsRoot()) {
        [] { GTEST_SKIP() << "needs root to create network namespaces and a veth pair"; }();
        return false;
    }
    std::string why;
    // link lives until this function returns, which is after the child has been waited for, so the
    // pair exists for the whole inner run.
    auto link = testsupport::VethLink::Create("lnw", &why);
    if (!link) {
        ADD_FAILURE() << why;
        return false;
    }
    // Set before spawning so the child inherits them; only the child marker is removed afterwards,
    // and the other three stay in this process's environment.
    setenv("LINNET_WIRE_CHILD", "1", 1);
    setenv("LINNET_WIRE_NS_B", link->NamespaceB().c_str(), 1);
    setenv("LINNET_WIRE_IF_A", link->InterfaceA().c_str(), 1);
    setenv("LINNET_WIRE_IF_B", link->InterfaceB().c_str(), 1);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter limits the re-executed binary to this one test, so each test gets its own
    // namespace run.
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const pid_t pid = link->SpawnInA({SelfPath(), filter});
    unsetenv("LINNET_WIRE_CHILD");
    EXPECT_GT(pid, 0);
    EXPECT_EQ(testsupport::WaitChild(pid), 0) << "the run inside namespace A failed";
    // False even on success: the outer verdict comes from the expectations on the child's exit
    // status, and the body must not also run here.
    return false;
}

bool Linnet::Load(std::string* why) {
    // RTLD_NOW resolves every symbol at load, so unresolved dependencies fail here instead of at a
    // first call; RTLD_LOCAL keeps the library's symbols reachable only through handle.
    handle = dlopen(LINNET_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *why = dlerror();
        return false;
    }
    // Short-circuits at the first missing export, so the members after it stay null; handle stays
    // open either way and is closed by Unload.
    const bool ok = Bind(handle, "SetMode", &SetMode) && Bind(handle, "SetPort", &SetPort) &&
                    Bind(handle, "Send", &Send) && Bind(handle, "GetSendStatus", &GetSendStatus) &&
                    Bind(handle, "SetCallback", &SetCallback) &&
                    Bind(handle, "SetInterval", &SetInterval) &&
                    Bind(handle, "GetCardInfo", &GetCardInfo) && Bind(handle, "QOR_WR", &QOR_WR) &&
                    Bind(handle, "GetPortNum", &GetPortNum) &&
                    Bind(handle, "GetPortFromIndex", &GetPortFromIndex) &&
                    Bind(handle, "GetCardNum", &GetCardNum) &&
                    Bind(handle, "GetPortNum4Card", &GetPortNum4Card) &&
                    Bind(handle, "GetPort4Card", &GetPort4Card);
    if (!ok) {
        *why = "an export is missing";
    }
    return ok;
}

// Clearing handle makes a second call a no-op, so an explicit Unload followed by the destructor
// closes the library only once.
void Linnet::Unload() {
    if (handle != nullptr) {
        dlclose(handle);
        handle = nullptr;
    }
}

RawPeer::~RawPeer() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

// setns changes the namespace of the calling thread only, so the original namespace is opened
// first to have a way back.
bool RawPeer::Open(const std::string& nsB, const std::string& ifB, std::string* why) {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + nsB).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        *why = "cannot enter namespace " + nsB;
        return false;
    }
    // A packet socket stays tied to the namespace it was created in, so it keeps serving interface
    // B after the thread returns home.
    m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(kEtherType);
    // Resolved while still inside B; an unknown name gives index 0, which the check below rejects.
    addr.sll_ifindex = static_cast<int>(if_nametoindex(ifB.c_str()));
    bool ok = m_fd >= 0 && addr.sll_ifindex > 0 &&
              bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ifreq req{};
    // Copying at most IFNAMSIZ-1 bytes into the zero-initialised request keeps the name
    // terminated.
    std::strncpy(req.ifr_name, ifB.c_str(), IFNAMSIZ - 1);
    ok = ok && ioctl(m_fd, SIOCGIFHWADDR, &req) == 0;
    if (ok) {
        // The six hardware-address bytes become LocalMac, which the tests use as the card's own
        // address in the frames they build.
        std::memcpy(m_mac.data(), req.ifr_hwaddr.sa_data, 6);
    }
    // Returns to the original namespace on success and on failure alike, so the thread never stays
    // in B.
    setns(home, CLONE_NEWNET);
    close(home);
    close(target);
    if (!ok) {
        *why = "cannot open a packet socket on " + ifB;
    }
    return ok;
}

// The frame is taken by value, so the destination rewrite and padding change only this copy.
bool RawPeer::Transmit(Bytes frame) const {
    // Broadcast, so the frame reaches the capture whatever its address.
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);
    // Recomputed after the destination bytes change, so a header checksum covering them matches
    // what is sent.
    FixHeaderChecksum(frame);
    // Pads to the 60-byte Ethernet minimum after the checksum, so the zero padding is not summed;
    // for example, a 47-byte frame gets 13 zero bytes.
    if (frame.size() < 60) {
        frame.resize(60, 0);
    }
    return send(m_fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

// The deadline is fixed at entry and each poll gets only the time left, so skipped frames never
// extend the total wait past timeoutMs.
bool RawPeer::Receive(Bytes* frame, int timeoutMs) const {
    const auto start = Clock::now();
    for (;;) {
        const long left = timeoutMs - MsSince(start);
        if (left < 0) {
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        // A timeout and a poll error both end the wait with false.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        uint8_t buf[4096];
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // PACKET_OUTGOING marks frames this host sent on the interface, this socket's own
        // included; those and empty reads are skipped and the loop polls again.
        if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) {
            frame->assign(buf, buf + n);
            return true;
        }
    }
}

// Keeps calling Receive with the remaining time until ms have passed; each received frame is
// copied into the result, so reusing f is harmless.
std::vector<Bytes> RawPeer::Drain(int ms) const {
    std::vector<Bytes> frames;
    const auto start = Clock::now();
    Bytes f;
    while (MsSince(start) < ms) {
        if (Receive(&f, static_cast<int>(ms - MsSince(start)))) {
            frames.push_back(f);
        }
    }
    return frames;
}

// Deleting the directory removes the ptys' directory, the log and the ready file together.
Cardsim::~Cardsim() {
    if (m_pid > 0) {
        testsupport::StopChild(m_pid);
    }
    if (!m_dir.empty()) {
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
}

bool Cardsim::Start(const std::vector<std::string>& extraArgs, std::string* why) {
    // mkdtemp replaces the XXXXXX of this writable array in place, so dir then holds the created
    // path.
    char dir[] = "/tmp/linnet-wireXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = "mkdtemp failed";
        return false;
    }
    m_dir = dir;
    const std::string ready = m_dir + "/ready";
    // `ip netns exec` runs cardsim inside namespace B; the namespace and interface names are the
    // ones the outer run exported, and they are empty outside the inner run.
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     EnvOr("LINNET_WIRE_NS_B"),
                                     CARDSIM_PATH,
                                     "-i",
                                     EnvOr("LINNET_WIRE_IF_B"),
                                     "--pty-dir",
                                     m_dir + "/pty",
                                     "--ready-file",
                                     ready};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The pointers refer to the strings in args, and the forked child has its own copy of that
    // memory when it calls execvp.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string log = m_dir + "/log";
    m_pid = fork();
    if (m_pid == 0) {
        // What cardsim says it did (with --verbose) is kept for Log().
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
        }
        execvp(argv[0], argv.data());
        // _exit skips the atexit handlers and stdio flushing inherited from the test process.
        _exit(127);
    }
    struct stat st {};
    // Readiness is the existence of the file cardsim was given with --ready-file, polled for up to
    // 5 s; on timeout the child keeps running until the destructor stops it.
    if (!WaitUntil([&] { return stat(ready.c_str(), &st) == 0; }, 5000)) {
        *why = "cardsim did not become ready";
        return false;
    }
    return true;
}

void Cardsim::Signal(int sig) const {
    kill(m_pid, sig);
}

// Rereads the whole file on each call, so the result is everything written so far.
std::string Cardsim::Log() const {
    std::string text;
    if (FILE* f = std::fopen((m_dir + "/log").c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

// Builds a path without checking that it exists; card 1, port 2 gives <dir>/pty/card1-uart2.
std::string Cardsim::Uart(int card, int port) const {
    return m_dir + "/pty/card" + std::to_string(card) + "-uart" + std::to_string(port);
}

// pred is checked before the first sleep, so a condition that already holds returns at once; after
// that it is rechecked every 5 ms until more than timeoutMs has elapsed.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto start = Clock::now();
    while (!pred()) {
        if (MsSince(start) > timeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int OpenUart(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        termios t{};
        tcgetattr(fd, &t);
        // Raw mode turns off echo, line buffering and byte translation, so bytes pass through
        // unchanged; errors from the attribute calls are not checked.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Polls in 20 ms slices so the deadline is rechecked at least that often; the result may be short
// on timeout or longer than want, since each read takes up to 512 bytes (want 3, one read of 5
// gives 5).
Bytes ReadFor(int fd, size_t want, int timeoutMs) {
    Bytes got;
    const auto start = Clock::now();
    while (got.size() < want && MsSince(start) < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            uint8_t buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            }
        }
    }
    return got;
}

} // namespace cardlinktest
