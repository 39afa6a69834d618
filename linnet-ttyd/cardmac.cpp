// SPDX-License-Identifier: MIT
#include "cardmac.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ttyd {

namespace {

// Compared by the filter with the EtherType halfword at byte 12, which classic BPF loads in
// network order.
constexpr uint16_t kEtherType = 0xA55A;
// Records begin 32 bytes into the frame, each with an 8-byte head whose first little-endian
// halfword is its code, so a port settings frame needs at least 32 + 8 + 12 = 52 bytes.
constexpr size_t kHeader = 32;
constexpr size_t kRecordHead = 8;
constexpr uint16_t kCommandFrame = 1;
constexpr uint16_t kPortConfig = 1;

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

MacWatch::~MacWatch() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool MacWatch::Open(std::string* why) {
    // Outgoing frames reach only sockets of every protocol; the filter keeps
    // the kernel from waking us for anything but a settings command.
    m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (m_fd < 0) {
        *why = std::string("packet socket: ") + std::strerror(errno);
        return false;
    }
    // Every failed test jumps to the final return 0; passing all four reaches return 128, which
    // keeps the first 128 bytes, as many as Find reads. BPF loads halfwords big-endian, so a
    // little-endian 1 compares as 0x0100.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 7),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEtherType, 0, 5),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 18), // frame kind, little-endian 1
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0100, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 32), // first record's code, little-endian 1
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0100, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 128),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (setsockopt(m_fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
        *why = std::string("packet filter: ") + std::strerror(errno);
        // Closed and reset to -1 so the destructor and Fd() find no socket.
        close(m_fd);
        m_fd = -1;
        return false;
    }
    // Frames queued before the filter was attached passed unfiltered.
    Drain();
    return true;
}

void MacWatch::Drain() const {
    uint8_t buf[128];
    // Stops when recv returns 0 or fails, which on this non-blocking read includes an empty queue.
    while (recv(m_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

std::optional<Mac> MacWatch::Find(const Line& line) const {
    uint8_t f[128];
    for (;;) {
        // Any failure, an empty queue included, ends the search with no answer; frames read and
        // rejected are gone from the queue.
        const ssize_t n = recv(m_fd, f, sizeof f, MSG_DONTWAIT);
        if (n < 0) {
            return std::nullopt;
        }
        // Packet type and EtherType are left to the filter; this repeats its kind and code tests,
        // adds a fixed value at offset 14, and makes sure all twelve data bytes arrived.
        if (static_cast<size_t>(n) < kHeader + kRecordHead + 12 || Le16(f + 14) != 0x1234 ||
            Le16(f + 18) != kCommandFrame || Le16(f + 32) != kPortConfig) {
            continue;
        }
        const uint8_t* d = f + kHeader + kRecordHead;
        // Data: port offset, stop bits, data bits and parity as little-endian halfwords, then a
        // 32-bit baud; at 9600 a 52-byte frame ends with 80 25 00 00.
        if (Le16(d) == 0 && Le16(d + 2) == line.stopBits && Le16(d + 4) == line.dataBits &&
            Le16(d + 6) == line.parity && Le32(d + 8) == line.baud) {
            Mac mac;
            // An Ethernet frame starts with its six-byte destination address.
            std::memcpy(mac.data(), f, 6);
            return mac;
        }
    }
}

} // namespace ttyd
