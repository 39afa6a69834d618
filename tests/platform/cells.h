// SPDX-License-Identifier: MIT
// A measure for display line tests: advances in cells, as a terminal counts
// them, so that expected line starts can be counted by hand.
#pragma once

namespace plat_test {

// One cell a character, two for the wide East Asian ranges; a low surrogate
// is measured with its high half.
inline double Cells(char32_t c) {
    if (c > 0xFFFF || c < 0x1100) {
        return 1;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        return 0;
    }
    if ((c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6)) {
        return 2;
    }
    return 1;
}

} // namespace plat_test
