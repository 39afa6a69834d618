// SPDX-License-Identifier: MIT
// Card link frames written out from the frame layout, one per record kind.
// The library and cardsim each check their own codec against these bytes, so
// the two codecs stay independent yet cannot drift apart.
#pragma once

#include "hex.h"

namespace golden {

// The card is 02:ca:dd:15:00:00, the host (an adapter) 02:00:00:00:00:01.

// Host to card.

// StatusAck, sequence 0.
inline constexpr const char* kStatusAck =
    "02 CA DD 15 00 00 02 00 00 00 00 01 A5 5A 34 12 00 00 01 00 "
    "01 00 00 00 00 00 00 00 00 00 BC 4D 05 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// PortConfig for port 2: 115200 baud, 1 stop bit, 8 data bits, parity 0; sequence 1.
inline constexpr const char* kPortConfig =
    "02 CA DD 15 00 00 02 00 00 00 00 01 A5 5A 34 12 01 00 01 00 "
    "01 00 00 00 00 00 00 00 00 00 BD 4D 01 00 0C 00 00 00 0C C2 "
    "02 00 01 00 08 00 00 00 00 C2 01 00 00 00 00 00 00 00 00 00";

// PortSend of "abc" to port 1, sequence 2: dataLength 7, the checksum counts
// the pad byte after the data.
inline constexpr const char* kPortSend =
    "02 CA DD 15 00 00 02 00 00 00 00 01 A5 5A 34 12 02 00 00 00 "
    "01 00 00 00 00 00 00 00 00 00 BD 4D 03 00 07 00 00 00 C8 62 "
    "01 00 03 00 61 62 63 00 00 00 00 00 00 00 00 00 00 00 00 00";

// PortMode 2 for port 4, sequence 3.
inline constexpr const char* kPortMode =
    "02 CA DD 15 00 00 02 00 00 00 00 01 A5 5A 34 12 03 00 01 00 "
    "01 00 00 00 00 00 00 00 00 00 BF 4D 06 00 08 00 00 00 06 00 "
    "04 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// PortInterval 250 for port 5, sequence 4.
inline constexpr const char* kPortInterval =
    "02 CA DD 15 00 00 02 00 00 00 00 01 A5 5A 34 12 04 00 01 00 "
    "01 00 00 00 00 00 00 00 00 00 C0 4D 02 00 08 00 00 00 FF 00 "
    "05 00 00 00 FA 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Card to host.

// CardStatus to broadcast, sequence 3: 4 ports, info words 1, 2, 3, every port
// 115200 baud, 1 stop bit, 8 data bits, parity 0, interval 10; send status of
// port 3 0x01020304, the others 0; tag words 7 and 8.
inline constexpr const char* kCardStatus =
    "FF FF FF FF FF FF 02 CA DD 15 00 00 A5 5A 34 12 03 00 00 00 "
    "01 00 00 00 00 00 00 00 00 00 B9 4C 00 00 A8 00 00 00 97 90 "
    "04 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 01 00 01 00 01 00 01 00 01 00 01 00 "
    "08 00 08 00 08 00 08 00 08 00 08 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 C2 01 00 00 C2 01 00 00 C2 01 00 00 C2 01 00 "
    "00 C2 01 00 00 C2 01 00 0A 00 00 00 0A 00 00 00 0A 00 00 00 "
    "0A 00 00 00 0A 00 00 00 0A 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 04 03 02 01 00 00 00 00 00 00 00 00 "
    "07 00 00 00 08 00 00 00";

// PortData "ABC" from port 1, sequence 5: dataLength 7, the checksum counts
// three words only.
inline constexpr const char* kPortData =
    "02 00 00 00 00 01 02 CA DD 15 00 00 A5 5A 34 12 05 00 00 00 "
    "01 00 00 00 00 00 00 00 00 00 C0 4D 04 00 07 00 00 00 45 42 "
    "01 00 03 00 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00 00";

// SendStatusList, sequence 9: port 1 status 4, port 3 status 6; the record
// count holds the number of entries.
inline constexpr const char* kSendStatusList =
    "02 00 00 00 00 01 02 CA DD 15 00 00 A5 5A 34 12 09 00 02 00 "
    "02 00 00 00 00 00 00 00 00 00 C7 4D 07 00 10 00 00 00 0E 00 "
    "01 00 00 00 04 00 00 00 03 00 00 00 06 00 00 00 00 00 00 00";

} // namespace golden
