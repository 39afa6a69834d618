// SPDX-License-Identifier: MIT
#include "raw_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed; the cast truncates, so 0.9 ms left reads as 0.
long MsLeft(Clock::time_point deadline) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

} // namespace

RawSocket::~RawSocket() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool RawSocket::Open(const std::string& ns, const std::string& iface, uint16_t etherType,
                     std::string* why) {
    // The thread's own namespace, kept open so it can return; -1 means the thread never switched.
    int home = -1;
    if (!ns.empty()) {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        // Named namespaces are looked up in /run/netns, where ip netns keeps them.
        const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread; a socket created while inside stays bound to that
        // namespace after the thread goes back.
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
    m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(etherType);
    // if_nametoindex gives 0 for an unknown name, which the check below rejects.
    addr.sll_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    bool ok = m_fd >= 0 && addr.sll_ifindex > 0 &&
              bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ifreq req{};
    // Copies at most IFNAMSIZ - 1 bytes; the zeroed last byte keeps the name terminated.
    std::strncpy(req.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    // The interface's hardware address, kept for LocalMac.
    ok = ok && ioctl(m_fd, SIOCGIFHWADDR, &req) == 0;
    if (ok) {
        std::memcpy(m_mac.data(), req.ifr_hwaddr.sa_data, 6);
    }
    // Runs on success and failure alike, so the thread is back in its own namespace before Open
    // returns.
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
    // A partial send counts as a failure.
    return send(m_fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

ssize_t RawSocket::Receive(uint8_t* buf, size_t size, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const long left = MsLeft(deadline);
        if (left < 0) {
            return -1;
        }
        pollfd p{m_fd, POLLIN, 0};
        // One extra millisecond so a remaining 0 still waits briefly instead of polling without
        // waiting; a timeout or a poll error loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) {
            continue;
        }
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(m_fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A packet socket also sees frames this host transmits, marked PACKET_OUTGOING; those,
        // empty reads and read errors are skipped and the wait goes on.
        if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) {
            return n;
        }
    }
}

bool RawSocket::Receive(std::vector<uint8_t>* frame, int timeoutMs) const {
    // A frame longer than 4096 bytes is cut to the buffer's size by recvfrom.
    uint8_t buf[4096];
    const ssize_t n = Receive(buf, sizeof buf, timeoutMs);
    if (n <= 0) {
        return false;
    }
    frame->assign(buf, buf + n);
    return true;
}

std::vector<std::vector<uint8_t>> RawSocket::Drain(int ms) const {
    std::vector<std::vector<uint8_t>> frames;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> f;
    // Each Receive gets only the time left, so the loop ends at the deadline; ms of 0 or less
    // returns no frames at once.
    for (long left = ms; left > 0; left = MsLeft(deadline)) {
        if (Receive(&f, static_cast<int>(left))) {
            frames.push_back(f);
        }
    }
    return frames;
}

} // namespace testsupport
