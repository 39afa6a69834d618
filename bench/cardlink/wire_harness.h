// Shared pieces of the harnesses that measure across a real link: a veth pair
// between two namespaces, the measured side in namespace A, the peer (a raw
// socket or cardsim) in namespace B. Each harness prints one line per figure:
//
//   FIGURE <key> baseline=<x> measured=<y> unit=<u>
//
// which scripts/bench collects over repeated runs.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace benchwire {

using Mac = std::array<uint8_t, 6>;

// Exit status of a harness that cannot run here (not root); ctest maps it to
// "skipped".
inline constexpr int kSkipped = 77;

// The outer half, run as started: creates the link and starts this program
// again inside namespace A with the same arguments. Answers -1 in the inner
// run (the caller measures), else the exit status for main.
int RunInsideNamespaceA(int argc, char** argv, const char* tag);

std::string Env(const char* name);
int64_t NowNs();
void SleepUs(long us);

// A raw packet socket bound to one EtherType on an interface, opened inside
// namespace `ns` (empty: the caller's own).
class RawSocket {
public:
    ~RawSocket();
    bool Open(const std::string& ns, const std::string& iface, uint16_t etherType,
              std::string* why);
    bool Send(const std::vector<uint8_t>& frame) const;
    // Next frame received (own outgoing frames skipped); -1 on timeout.
    ssize_t Receive(uint8_t* buf, size_t size, int timeoutMs) const;
    const Mac& LocalMac() const { return m_mac; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    Mac m_mac{};
};

// cardsim in namespace B with its UARTs under a private directory; stopped
// and cleaned up on destruction.
class Cardsim {
public:
    ~Cardsim();
    bool Start(const std::string& program, const std::vector<std::string>& extraArgs);
    // Waits for the ready file.
    bool WaitReady(int timeoutMs) const;

private:
    pid_t m_pid = -1;
    std::string m_dir;
};

// Runs `body` in a forked child, so a library it loads starts fresh and is
// gone (threads and captures) before the next phase; the child hands back
// its samples. Empty when the child failed.
std::vector<double> InChild(const std::function<std::vector<double>()>& body);
// The same in two steps, for children that must run at the same time.
struct ChildRun {
    pid_t pid = -1;
    int fd = -1;
};
ChildRun SpawnChild(const std::function<std::vector<double>()>& body);
std::vector<double> CollectChild(ChildRun run);

double Percentile(std::vector<double> v, double p);
double Median(std::vector<double> v);

void Figure(const std::string& key, double baseline, double measured, const char* unit);
// A figure with an absolute goal only.
void Figure(const std::string& key, double measured, const char* unit);

// Argument helpers: "--quick" shrinks every figure to a smoke run.
bool HasFlag(int argc, char** argv, const char* flag);

} // namespace benchwire
