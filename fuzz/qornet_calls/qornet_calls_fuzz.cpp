// SPDX-License-Identifier: MIT
// The stand-in network library's handling of card replies, through its real
// exported calls. The capture library is replaced by the functions below:
// every request the library sends is answered with the next reply of the
// input, so the library's reply matching and payload handling see whatever
// a hostile or broken card could send.
//
// Input: byte 0 is the card ID to open; then replies, each as
//   u8 flags, u16 length (little-endian), length bytes.
// Flags choose which header fields are made to fit the request before the
// reply is handed over (so the fuzzer reaches past the matching):
//   bit 0 EtherType, magic and version; bit 1 op, sequence and card ID;
//   bit 2 addresses; bit 3 payload length = bytes after the header.
// When the input runs out, a request gets a well-formed error reply, so no
// call ever waits for a timeout.
//
// The library needs one Ethernet interface for its name and MAC: a veth
// end in a private network namespace when run as root, else the
// first Ethernet interface found.
#include "qornet.h"
#include "qorproto.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_interface;
const uint8_t* g_in = nullptr;
size_t g_left = 0;
std::vector<uint8_t> g_request;
std::vector<uint8_t> g_reply;
bool g_answered = false; // the current request already got its closing reply
int g_fd = -1;
int g_dummyCapture = 0;
const qorproto::Mac kCard = {0x02, 0xCA, 0xDD, 0x15, 0x00, 0x00};

bool IsEthernet(const char* name) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
    const bool ok = sock >= 0 && ioctl(sock, SIOCGIFHWADDR, &ifr) == 0 &&
                    ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    if (sock >= 0) {
        close(sock);
    }
    return ok;
}

std::string FindInterface() {
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
        std::system("ip link add qfz0 type veth peer name qfz1 2>/dev/null") == 0) {
        return "qfz0";
    }
    std::string found;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0 && found.empty(); ++i) {
            if (IsEthernet(i->if_name)) {
                found = i->if_name;
            }
        }
        if_freenameindex(list);
    }
    return found;
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

bool Broadcast(const std::vector<uint8_t>& f) {
    return std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; });
}

// Makes the fields `flags` names fit the request in g_request.
void Fit(std::vector<uint8_t>& f, uint8_t flags) {
    if (f.size() < qorproto::kHeaderSize) {
        if ((flags & 0x0F) == 0) {
            return;
        }
        f.resize(qorproto::kHeaderSize, 0);
    }
    if ((flags & 1) != 0) {
        f[12] = 0x88;
        f[13] = 0xB5;
        f[14] = qorproto::kMagic;
        f[15] = qorproto::kVersion;
    }
    if ((flags & 2) != 0) {
        f[16] = static_cast<uint8_t>(g_request[16] | qorproto::kReplyBit);
        f[18] = g_request[18];
        f[19] = g_request[19];
        f[20] = g_request[20];
    }
    if ((flags & 4) != 0) {
        std::copy(g_request.begin() + 6, g_request.begin() + 12, f.begin());
        if (Broadcast(g_request)) {
            std::copy(kCard.begin(), kCard.end(), f.begin() + 6);
        } else {
            std::copy(g_request.begin(), g_request.begin() + 6, f.begin() + 6);
        }
    }
    if ((flags & 8) != 0) {
        Put16(&f[22], static_cast<uint16_t>(f.size() - qorproto::kHeaderSize));
    }
}

// A reply the library must take as the end of the exchange: status 7.
void ClosingReply() {
    g_reply.assign(qorproto::kMinFrame, 0);
    Fit(g_reply, 0x0F);
    Put16(&g_reply[22], 0);
    g_reply[17] = qorproto::kUnknownOp;
}

} // namespace

// The capture library, as far as the stand-in library uses it.
extern "C" {

int pcap_findalldevs(pcap_if_t** all, char*) {
    auto* d = static_cast<pcap_if_t*>(std::calloc(1, sizeof(pcap_if_t)));
    d->name = strdup(g_interface.c_str());
    *all = d;
    return 0;
}

void pcap_freealldevs(pcap_if_t* all) {
    while (all != nullptr) {
        pcap_if_t* next = all->next;
        std::free(all->name);
        std::free(all);
        all = next;
    }
}

pcap_t* pcap_create(const char*, char*) {
    return reinterpret_cast<pcap_t*>(&g_dummyCapture);
}
int pcap_set_snaplen(pcap_t*, int) {
    return 0;
}
int pcap_set_promisc(pcap_t*, int) {
    return 0;
}
int pcap_set_timeout(pcap_t*, int) {
    return 0;
}
int pcap_set_immediate_mode(pcap_t*, int) {
    return 0;
}
int pcap_activate(pcap_t*) {
    return 0;
}
int pcap_datalink(pcap_t*) {
    return DLT_EN10MB;
}
int pcap_setdirection(pcap_t*, pcap_direction_t) {
    return 0;
}
int pcap_compile(pcap_t*, bpf_program* prog, const char*, int, bpf_u_int32) {
    prog->bf_len = 0;
    prog->bf_insns = nullptr;
    return 0;
}
int pcap_setfilter(pcap_t*, bpf_program*) {
    return 0;
}
void pcap_freecode(bpf_program*) {}
int pcap_setnonblock(pcap_t*, int, char*) {
    return 0;
}
int pcap_get_selectable_fd(pcap_t*) {
    return g_fd;
}
void pcap_close(pcap_t*) {}

int pcap_sendpacket(pcap_t*, const u_char* frame, int length) {
    if (length < static_cast<int>(qorproto::kHeaderSize)) {
        __builtin_trap(); // the library never sends a frame without a header
    }
    g_request.assign(frame, frame + length);
    g_answered = false;
    return 0;
}

int pcap_next_ex(pcap_t*, pcap_pkthdr** header, const u_char** data) {
    static pcap_pkthdr h;
    if (g_answered) {
        return 0;
    }
    if (g_left >= 3) {
        const uint8_t flags = g_in[0];
        const size_t n = std::min<size_t>(g_left - 3, g_in[1] | (g_in[2] << 8));
        g_reply.assign(g_in + 3, g_in + 3 + n);
        g_in += 3 + n;
        g_left -= 3 + n;
        Fit(g_reply, flags);
    } else {
        g_left = 0;
        ClosingReply();
        g_answered = true;
    }
    h.caplen = static_cast<bpf_u_int32>(g_reply.size());
    h.len = h.caplen;
    *header = &h;
    *data = g_reply.data();
    return 1;
}

} // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_interface = FindInterface();
    g_fd = eventfd(1, EFD_CLOEXEC); // always readable: a poll never sleeps
    if (g_interface.empty()) {
        std::fprintf(stderr, "qornet_calls_fuzz: needs root or an Ethernet interface\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    g_in = data + 1;
    g_left = size - 1;
    QOR_HANDLE h = 0;
    if (QOR_Open(&h, 0, data[0] % 64) != 0) {
        if (h != 0) {
            __builtin_trap(); // a failed open leaves the handle 0
        }
        return 0;
    }
    auto check = [](int r) {
        if (r < 0 || r > QOR_ERR_REPLY) {
            __builtin_trap();
        }
        return r;
    };

    // More records than one exchange carries: a failed read changes nothing.
    std::vector<QOR_ParamRecord> records(120);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].address = static_cast<uint16_t>(327 + i % 9);
        records[i].index = static_cast<uint16_t>(i % 2);
        records[i].wordCount = static_cast<uint16_t>(1 + i % 2);
        records[i].data[3] = 0xBEEF;
    }
    const std::vector<QOR_ParamRecord> before = records;
    if (check(QOR_GetMulParam(h, records.data(), static_cast<int>(records.size()))) != 0 &&
        std::memcmp(before.data(), records.data(), records.size() * sizeof records[0]) != 0) {
        __builtin_trap();
    }
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    int bit = 0;
    check(QOR_GetParam16(h, 331, &v16, 0));
    check(QOR_GetParam32(h, 329, &v32, 1));
    check(QOR_GetParamBit(h, 335, 3, &bit, 0));
    if (bit != 0 && bit != 1) {
        __builtin_trap();
    }
    check(QOR_SetParamBit(h, 335, 15, 1, 0, 0));
    check(QOR_SetParam16(h, 501, 7, 0, 0));
    check(QOR_SetMulParam(h, records.data(), 3, 0));

    // Fetching into a buffer of exactly the size asked for: ASan sees any
    // byte written past it.
    for (int ask : {1, 1500}) {
        std::vector<unsigned char> buffer(static_cast<size_t>(ask));
        int delivered = -1;
        if (check(QOR_GetUartData(h, 0, buffer.data(), ask, &delivered)) == 0 &&
            (delivered < 0 || delivered > ask)) {
            __builtin_trap();
        }
    }
    std::vector<unsigned char> out(1100, 0x55);
    check(QOR_SendUartData(h, 1, out.data(), static_cast<int>(out.size())));
    if (QOR_Close(h) != 0) {
        __builtin_trap();
    }
    return 0;
}
