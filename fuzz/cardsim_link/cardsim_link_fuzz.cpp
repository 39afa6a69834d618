// SPDX-License-Identifier: MIT
// The card's parser of host frames (card link protocol) and its record decoders.
#include "linkframe.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace cardsim::link;
    Frame f;
    ParseFrame(data, size, &f);
    for (const Record& r : f.records) {
        // Every record handed out lies inside the input.
        if (r.data < data || r.data + r.length > data + size) {
            __builtin_trap();
        }
        PortConfigCmd c;
        PortWordCmd w;
        PortSendCmd s;
        DecodePortConfig(r, &c);
        DecodePortWord(r, &w);
        if (DecodePortSend(r, &s) && (s.bytes + s.count > r.data + r.length)) {
            __builtin_trap();
        }
        HexText(r.data, r.length);
    }
    return 0;
}
