// SPDX-License-Identifier: MIT
// Golden bytes are written as hexadecimal text, two digits a byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace golden {

// The bytes of a text such as "A5 5A 34 12"; spaces are for the reader.
inline std::vector<uint8_t> Bytes(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    }
    return out;
}

} // namespace golden
