// Support for the tests that cross a real link. Each test runs twice: the
// outer run (as root) creates a veth pair between two namespaces and starts
// this binary again inside namespace A, where the test body loads the library
// with dlopen; the card side (a raw-socket peer or cardsim) lives in B.
#pragma once

#include "frames.h"
#include "linnet.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace cardlinktest {

bool InNamespaceChild();
// The outer half: answers true when the caller is the inner run and should
// go on with the test body.
bool RunInsideNamespaceA();

std::string EnvOr(const char* name, const char* fallback = "");

// The library, loaded by path with dlopen and bound by name.
struct Linnet {
    void* handle = nullptr;
    decltype(&::SetMode) SetMode = nullptr;
    decltype(&::SetPort) SetPort = nullptr;
    decltype(&::Send) Send = nullptr;
    decltype(&::GetSendStatus) GetSendStatus = nullptr;
    decltype(&::SetCallback) SetCallback = nullptr;
    decltype(&::SetInterval) SetInterval = nullptr;
    decltype(&::GetCardInfo) GetCardInfo = nullptr;
    decltype(&::QOR_WR) QOR_WR = nullptr;
    decltype(&::GetPortNum) GetPortNum = nullptr;
    decltype(&::GetPortFromIndex) GetPortFromIndex = nullptr;
    decltype(&::GetCardNum) GetCardNum = nullptr;
    decltype(&::GetPortNum4Card) GetPortNum4Card = nullptr;
    decltype(&::GetPort4Card) GetPort4Card = nullptr;

    bool Load(std::string* why);
    void Unload();
    ~Linnet() { Unload(); }
};

// A raw packet socket on interface B playing a card.
class RawPeer {
public:
    ~RawPeer();
    // Opens the socket inside namespace nsB; the calling thread returns to
    // its own namespace afterwards.
    bool Open(const std::string& nsB, const std::string& ifB, std::string* why);
    bool Transmit(Bytes frame) const;
    // Next incoming 0xA55A frame (own frames skipped), or false on timeout.
    bool Receive(Bytes* frame, int timeoutMs) const;
    // Every frame arriving within ms.
    std::vector<Bytes> Drain(int ms) const;
    const Mac& LocalMac() const { return m_mac; }

private:
    int m_fd = -1;
    Mac m_mac{};
};

// cardsim in namespace B, publishing its UARTs under a private directory.
class Cardsim {
public:
    ~Cardsim();
    bool Start(const std::vector<std::string>& extraArgs, std::string* why);
    void Signal(int sig) const;
    std::string Uart(int card, int port) const;
    // cardsim's output so far; with --verbose it names every record it took.
    std::string Log() const;
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::string m_dir;
};

// Polls until pred holds or timeout passes.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// Opens a published UART raw, non-blocking.
int OpenUart(const std::string& path);
// Reads from fd until `want` bytes came or timeout passes.
Bytes ReadFor(int fd, size_t want, int timeoutMs);

using Clock = std::chrono::steady_clock;
inline long MsSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

} // namespace cardlinktest
