// SPDX-License-Identifier: MIT
// The card link library loaded by path with dlopen and bound by name, as a
// program that does not link it would use it.
#pragma once

#include "linnet.h"

#include <string>

namespace testsupport {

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
    decltype(&::LinnetGetCardMac) LinnetGetCardMac = nullptr;
    decltype(&::LinnetGetAdapterStats) LinnetGetAdapterStats = nullptr;
    decltype(&::LinnetGetAdapterCount) LinnetGetAdapterCount = nullptr;
    decltype(&::LinnetGetAdapterInfo) LinnetGetAdapterInfo = nullptr;

    Linnet() = default;
    Linnet(const Linnet&) = delete;
    Linnet& operator=(const Linnet&) = delete;
    ~Linnet() { Unload(); }
    // False with *why when the file does not load or an export is missing.
    bool Load(const char* path, std::string* why);
    void Unload();
};

} // namespace testsupport
