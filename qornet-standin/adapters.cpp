// SPDX-License-Identifier: MIT
#include "adapters.h"

#include <iconv.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qornet {

namespace {

// Offers the Ethernet interfaces from libpcap's device list as adapter names, and converts UTF-8
// text into another character set within a byte limit. ListAdapters skips loopback devices and
// asks a datagram socket for each device's hardware type, keeping only Ethernet ones. ToCodeset
// converts one character at a time, so a character that would not fit is left out whole.
bool IsEthernet(int sock, const char* name) {
    ifreq ifr{};
    if (std::strlen(name) >= sizeof ifr.ifr_name) {
        return false;
    }
    std::strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
    return ioctl(sock, SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

// The lead byte's high bits give the sequence length: 0xE2 & 0xF0 is 0xE0, so 3 bytes.
size_t Utf8Length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 1; // a stray byte counts as one character
}

} // namespace

bool ListAdapters(std::vector<std::string>* names) {
    names->clear();
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    // On failure the list stays empty, as it was cleared above.
    if (pcap_findalldevs(&all, err) != 0) {
        return false;
    }
    // When the socket cannot be made, every device is skipped and true is still returned with an
    // empty list.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (pcap_if_t* d = all; d != nullptr && names->size() < 16; d = d->next) {
        if ((d->flags & PCAP_IF_LOOPBACK) != 0 || sock < 0 || !IsEthernet(sock, d->name)) {
            continue;
        }
        names->emplace_back(d->name);
    }
    if (sock >= 0) {
        close(sock);
    }
    pcap_freealldevs(all);
    return true;
}

std::string ToCodeset(const std::string& utf8, const char* codeset, size_t maxBytes) {
    std::string out;
    iconv_t cd = iconv_open(codeset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Unknown character set: keep ASCII, mark the rest.
        for (size_t i = 0; i < utf8.size() && out.size() < maxBytes;) {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            out += c < 0x80 ? static_cast<char>(c) : '?';
            i += Utf8Length(c);
        }
        return out;
    }
    for (size_t i = 0; i < utf8.size();) {
        // The min clips a sequence that runs past the end, so a lone 0xE2 as the last byte gives n
        // = 1.
        const size_t n = std::min(Utf8Length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        char in[4];
        std::copy_n(utf8.data() + i, n, in);
        char conv[16];
        char* ip = in;
        size_t il = n;
        char* op = conv;
        size_t ol = sizeof conv;
        // The state is reset before each character, so a failed conversion cannot carry into the
        // next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::string piece;
        // An invalid sequence, or one the character set lacks, becomes '?'.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            piece = "?";
        } else {
            piece.assign(conv, static_cast<size_t>(op - conv));
        }
        // The loop stops before a piece that would pass maxBytes, so no character is ever cut.
        if (out.size() + piece.size() > maxBytes) {
            break;
        }
        out += piece;
        i += n;
    }
    iconv_close(cd);
    return out;
}

} // namespace qornet
