// SPDX-License-Identifier: MIT
// A raw packet socket bound to one EtherType on one interface: the card side
// of a link for tests and benchmarks that speak the frames themselves.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class RawSocket {
public:
    using Mac = std::array<uint8_t, 6>;
    RawSocket() = default;
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // Opens the socket inside namespace ns (empty: the caller's own); the
    // calling thread returns to its own namespace afterwards.
    bool Open(const std::string& ns, const std::string& iface, uint16_t etherType,
              std::string* why);
    bool Send(const std::vector<uint8_t>& frame) const;
    // The next frame received (own outgoing frames skipped): its size, or -1
    // on timeout.
    ssize_t Receive(uint8_t* buf, size_t size, int timeoutMs) const;
    bool Receive(std::vector<uint8_t>* frame, int timeoutMs) const;
    // Every frame arriving within ms.
    std::vector<std::vector<uint8_t>> Drain(int ms) const;
    const Mac& LocalMac() const { return m_mac; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    Mac m_mac{};
};

} // namespace testsupport
