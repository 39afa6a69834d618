// SPDX-License-Identifier: MIT
// A card parameter record as a request carries it, for the library's record
// type and the codec's alike: address, element, 1 or 2 words, and a value
// whose low half is data word 0.
#pragma once

#include <cstdint>

namespace testsupport {

template <class Record>
Record MakeRecord(uint16_t address, uint16_t index, uint16_t words, uint32_t value = 0) {
    Record r{};
    r.address = address;
    r.index = index;
    r.wordCount = words;
    r.data[0] = static_cast<uint16_t>(value);
    r.data[1] = static_cast<uint16_t>(value >> 16);
    return r;
}

} // namespace testsupport
