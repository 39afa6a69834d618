// SPDX-License-Identifier: MIT
#include "linnet_calls.h"

#include <linnet.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ttyd {
namespace {

struct Calls {
    decltype(&::SetMode) setMode = nullptr;
    decltype(&::SetPort) setPort = nullptr;
    decltype(&::Send) send = nullptr;
    decltype(&::GetSendStatus) getSendStatus = nullptr;
    decltype(&::SetCallback) setCallback = nullptr;
    decltype(&::GetPortNum) getPortNum = nullptr;
    decltype(&::GetCardNum) getCardNum = nullptr;
    decltype(&::GetPortNum4Card) getPortNum4Card = nullptr;
    decltype(&::GetPort4Card) getPort4Card = nullptr;
    decltype(&::LinnetGetCardMac) getCardMac = nullptr;
    decltype(&::LinnetGetAdapterStats) getAdapterStats = nullptr;
    // An older library has none: no adapter is then reported.
    decltype(&::LinnetGetAdapterCount) getAdapterCount = nullptr;
    decltype(&::LinnetGetAdapterInfo) getAdapterInfo = nullptr;
};
// Set once, before the daemon's loop and the library's threads run.
Calls g_calls;

template <typename F>
bool Bind(void* lib, const char* name, const char* version, F* out, std::string* why) {
    // By version, as the link editor would have bound it.
    void* f = dlvsym(lib, name, version);
    if (f == nullptr) {
        *why = std::string("liblinnet.so.1 has no ") + name + "@" + version;
        return false;
    }
    *out = reinterpret_cast<F>(f);
    return true;
}

constexpr const char* kSoname = "liblinnet.so.1";

// Loads the library from the first folder of the program's own search
// path that holds it (its RUNPATH, LD_LIBRARY_PATH, the system's), as the
// loader would have for a linked library. dlopen by name alone looks
// through the caller's RUNPATH, and a sanitizer's dlopen is called from
// the sanitizer's runtime, which has none.
void* Open() {
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0) {
        std::vector<char> buf(size.dls_size);
        auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + kSoname;
                if (access(path.c_str(), F_OK) != 0) {
                    continue;
                }
                if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                    return lib;
                }
            }
        }
    }
    return dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
}

} // namespace

bool LoadLinnet(std::string* why) {
    // Never unloaded: the receive threads run until the process ends.
    void* lib = Open();
    if (lib == nullptr) {
        const char* e = dlerror();
        *why = std::string("cannot load the card link library: ") + (e != nullptr ? e : "?");
        return false;
    }
    Calls c;
    const char* v10 = "LINNET_1.0";
    const char* v11 = "LINNET_1.1";
    if (!Bind(lib, "SetMode", v10, &c.setMode, why) ||
        !Bind(lib, "SetPort", v10, &c.setPort, why) || !Bind(lib, "Send", v10, &c.send, why) ||
        !Bind(lib, "GetSendStatus", v10, &c.getSendStatus, why) ||
        !Bind(lib, "SetCallback", v10, &c.setCallback, why) ||
        !Bind(lib, "GetPortNum", v10, &c.getPortNum, why) ||
        !Bind(lib, "GetCardNum", v10, &c.getCardNum, why) ||
        !Bind(lib, "GetPortNum4Card", v10, &c.getPortNum4Card, why) ||
        !Bind(lib, "GetPort4Card", v10, &c.getPort4Card, why) ||
        !Bind(lib, "LinnetGetCardMac", v11, &c.getCardMac, why) ||
        !Bind(lib, "LinnetGetAdapterStats", v11, &c.getAdapterStats, why)) {
        return false;
    }
    std::string missing;
    if (!Bind(lib, "LinnetGetAdapterCount", "LINNET_1.2", &c.getAdapterCount, &missing) ||
        !Bind(lib, "LinnetGetAdapterInfo", "LINNET_1.2", &c.getAdapterInfo, &missing)) {
        c.getAdapterCount = nullptr;
        c.getAdapterInfo = nullptr;
    }
    g_calls = c;
    return true;
}

} // namespace ttyd

// The calls under their own names, so the daemon reads as any program that
// links the library. Before LoadLinnet they answer as the library does
// before a card announced itself.
using ttyd::g_calls;

int32_t SetMode(int32_t port, int32_t mode) {
    return g_calls.setMode != nullptr ? g_calls.setMode(port, mode) : LINNET_NO_CARD;
}
int32_t SetPort(int32_t port, int32_t baud, int32_t parity, int32_t dataBits, int32_t stopBits) {
    return g_calls.setPort != nullptr ? g_calls.setPort(port, baud, parity, dataBits, stopBits)
                                      : LINNET_NO_CARD;
}
int32_t Send(int32_t port, const uint8_t* bytes, int32_t count) {
    return g_calls.send != nullptr ? g_calls.send(port, bytes, count) : LINNET_NO_CARD;
}
int32_t GetSendStatus(int32_t port) {
    return g_calls.getSendStatus != nullptr ? g_calls.getSendStatus(port) : 0;
}
int32_t SetCallback(int32_t port, PortCallback callback, uint32_t userData) {
    return g_calls.setCallback != nullptr ? g_calls.setCallback(port, callback, userData)
                                          : LINNET_NO_CARD;
}
int32_t GetPortNum(void) {
    return g_calls.getPortNum != nullptr ? g_calls.getPortNum() : 0;
}
int32_t GetCardNum(void) {
    return g_calls.getCardNum != nullptr ? g_calls.getCardNum() : 0;
}
int32_t GetPortNum4Card(int32_t cardIndex) {
    return g_calls.getPortNum4Card != nullptr ? g_calls.getPortNum4Card(cardIndex) : 0;
}
int32_t GetPort4Card(int32_t cardIndex, int32_t portIndex) {
    return g_calls.getPort4Card != nullptr ? g_calls.getPort4Card(cardIndex, portIndex) : -1;
}
int32_t LinnetGetCardMac(int32_t port, uint8_t mac[6]) {
    return g_calls.getCardMac != nullptr ? g_calls.getCardMac(port, mac) : LINNET_NO_CARD;
}
int32_t LinnetGetAdapterStats(int32_t port, LinnetAdapterStats* stats) {
    return g_calls.getAdapterStats != nullptr ? g_calls.getAdapterStats(port, stats)
                                              : LINNET_NO_CARD;
}
int32_t LinnetGetAdapterCount(void) {
    return g_calls.getAdapterCount != nullptr ? g_calls.getAdapterCount() : 0;
}
int32_t LinnetGetAdapterInfo(int32_t index, LinnetAdapterInfo* info) {
    return g_calls.getAdapterInfo != nullptr ? g_calls.getAdapterInfo(index, info)
                                             : LINNET_BAD_ARGUMENT;
}
