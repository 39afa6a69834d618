// SPDX-License-Identifier: MIT
// The adapters the library offers: Ethernet interfaces from libpcap's list.
#pragma once

#include <string>
#include <vector>

namespace qornet {

// Names of the Ethernet capture devices in libpcap's order, at most 16.
// Returns false when the device list cannot be read.
bool ListAdapters(std::vector<std::string>* names);

// Converts UTF-8 text to the given character set; characters it lacks
// become '?'. At most maxBytes bytes are produced, never a cut character.
std::string ToCodeset(const std::string& utf8, const char* codeset, size_t maxBytes);

} // namespace qornet
