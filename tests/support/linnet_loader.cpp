// SPDX-License-Identifier: MIT
#include "linnet_loader.h"

#include <dlfcn.h>

namespace testsupport {

namespace {

// Notes the first export that is missing.
template <typename Fn> void Bind(void* handle, const char* name, Fn* out, std::string* missing) {
    *out = reinterpret_cast<Fn>(dlsym(handle, name));
    if (*out == nullptr && missing->empty()) {
        *missing = name;
    }
}

} // namespace

bool Linnet::Load(const char* path, std::string* why) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *why = dlerror();
        return false;
    }
    std::string missing;
    Bind(handle, "SetMode", &SetMode, &missing);
    Bind(handle, "SetPort", &SetPort, &missing);
    Bind(handle, "Send", &Send, &missing);
    Bind(handle, "GetSendStatus", &GetSendStatus, &missing);
    Bind(handle, "SetCallback", &SetCallback, &missing);
    Bind(handle, "SetInterval", &SetInterval, &missing);
    Bind(handle, "GetCardInfo", &GetCardInfo, &missing);
    Bind(handle, "QOR_WR", &QOR_WR, &missing);
    Bind(handle, "GetPortNum", &GetPortNum, &missing);
    Bind(handle, "GetPortFromIndex", &GetPortFromIndex, &missing);
    Bind(handle, "GetCardNum", &GetCardNum, &missing);
    Bind(handle, "GetPortNum4Card", &GetPortNum4Card, &missing);
    Bind(handle, "GetPort4Card", &GetPort4Card, &missing);
    const bool ok = missing.empty();
    if (!ok) {
        *why = "the export " + missing + " is missing";
    }
    return ok;
}

void Linnet::Unload() {
    if (handle != nullptr) {
        dlclose(handle);
        handle = nullptr;
    }
}

} // namespace testsupport
