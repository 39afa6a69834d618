// SPDX-License-Identifier: MIT
#include "linnet_loader.h"

#include "export_binding.h"

namespace testsupport {

// Binds every export even after one is missing, so missing keeps the first name not found; on that
// failure the handle stays open and Unload or the destructor closes it.
bool Linnet::Load(const char* path, std::string* why) {
    handle = OpenLibrary(path, why);
    if (handle == nullptr) {
        return false;
    }
    std::string missing;
    BindExport(handle, "SetMode", &SetMode, &missing);
    BindExport(handle, "SetPort", &SetPort, &missing);
    BindExport(handle, "Send", &Send, &missing);
    BindExport(handle, "GetSendStatus", &GetSendStatus, &missing);
    BindExport(handle, "SetCallback", &SetCallback, &missing);
    BindExport(handle, "SetInterval", &SetInterval, &missing);
    BindExport(handle, "GetCardInfo", &GetCardInfo, &missing);
    BindExport(handle, "QOR_WR", &QOR_WR, &missing);
    BindExport(handle, "GetPortNum", &GetPortNum, &missing);
    BindExport(handle, "GetPortFromIndex", &GetPortFromIndex, &missing);
    BindExport(handle, "GetCardNum", &GetCardNum, &missing);
    BindExport(handle, "GetPortNum4Card", &GetPortNum4Card, &missing);
    BindExport(handle, "GetPort4Card", &GetPort4Card, &missing);
    BindExport(handle, "LinnetGetCardMac", &LinnetGetCardMac, &missing);
    BindExport(handle, "LinnetGetAdapterStats", &LinnetGetAdapterStats, &missing);
    BindExport(handle, "LinnetGetAdapterCount", &LinnetGetAdapterCount, &missing);
    BindExport(handle, "LinnetGetAdapterInfo", &LinnetGetAdapterInfo, &missing);
    // Turns the first missing name, if any, into *why; false when any export was not found.
    return AllBound(missing, why);
}

void Linnet::Unload() {
    // CloseLibrary sets the handle to null, so an Unload followed by the destructor's Unload
    // closes the library once.
    CloseLibrary(handle);
}

} // namespace testsupport
