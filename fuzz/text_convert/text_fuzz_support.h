// SPDX-License-Identifier: MIT
// Shared by the text fuzzers: the input's first byte picks the code page,
// the rest becomes UTF-16 text or bytes.
#pragma once

#include "platform/CodePage.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

// Both code pages the program is tested under; switched per input.
inline bool UseCodePage(bool cp936) {
    static int current = -1;
    if (current != static_cast<int>(cp936)) {
        if (!plat::SetAnsiCodePage(cp936 ? "CP936" : "UTF-8")) {
            std::fprintf(stderr, "code page not available\n");
            std::abort();
        }
        current = cp936;
    }
    return cp936;
}

// Little-endian UTF-16 code units, any values (lone surrogates, zeros).
inline QString Utf16(const std::uint8_t* data, std::size_t size) {
    QString text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text.append(QChar(static_cast<char16_t>(data[i] | (data[i + 1] << 8))));
    }
    return text;
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);         \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

} // namespace fuzzsupport
