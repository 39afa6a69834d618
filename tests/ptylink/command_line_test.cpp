// SPDX-License-Identifier: MIT
// The number and MAC address forms the programs' options take.
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

// Traced from the rows: "010" under DecimalOr0x gives 10, so a leading zero does not mean octal;
// "0x10" is refused under plain Decimal; 2^64 is refused rather than wrapped, while UINT64_MAX
// itself passes; "101" exceeds its max of 100; signs, spaces on either side, the empty text and a
// bare or signed "0x" are all refused.
TEST(CommandLine, NumbersAndMacsAreWholeOrRefused) {
    using ptylink::NumberBase;
    // Each row gives the text, the largest value allowed, the base and the expected result, with
    // nullopt meaning refused.
    struct Number {
        const char* text;
        uint64_t max;
        NumberBase base;
        std::optional<uint64_t> value;
    };
    const Number numbers[] = {
        {"0", 10, NumberBase::DecimalOr0x, 0},
        {"010", 100, NumberBase::DecimalOr0x, 10},
        {"0x10", 100, NumberBase::DecimalOr0x, 16},
        {"0X1f", 100, NumberBase::DecimalOr0x, 31},
        {"0x10", 100, NumberBase::Decimal, std::nullopt},
        {"ff", 255, NumberBase::Hexadecimal, 255},
        {"18446744073709551615", UINT64_MAX, NumberBase::Decimal, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, NumberBase::Decimal, std::nullopt},
        {"101", 100, NumberBase::Decimal, std::nullopt},
        {"", 100, NumberBase::DecimalOr0x, std::nullopt},
        {"0x", 100, NumberBase::DecimalOr0x, std::nullopt},
        {"-1", 100, NumberBase::DecimalOr0x, std::nullopt},
        {"+1", 100, NumberBase::DecimalOr0x, std::nullopt},
        {" 1", 100, NumberBase::DecimalOr0x, std::nullopt},
        {"1 ", 100, NumberBase::DecimalOr0x, std::nullopt},
        {"0x-1", 100, NumberBase::DecimalOr0x, std::nullopt},
    };
    for (const Number& n : numbers) {
        EXPECT_EQ(ptylink::ParseUnsigned(n.text, n.max, n.base), n.value) << "'" << n.text << "'";
    }
    const ptylink::Mac mac{0x02, 0xca, 0xdd, 0x15, 0x00, 0xff};
    EXPECT_EQ(ptylink::ParseMac("02:ca:dd:15:00:ff"), mac);
    // Hex digits are read in either case, but MacText writes them lower case with two digits per
    // group.
    EXPECT_EQ(ptylink::ParseMac("02:CA:dd:15:00:FF"), mac);
    EXPECT_EQ(ptylink::MacText(mac), "02:ca:dd:15:00:ff");
    // Refused here: five groups, a trailing colon, dashes, a one- or three-digit group, a leading
    // space, a sign, a non-hex digit and the empty text.
    for (const char* bad :
         {"02:ca:dd:15:00", "02:ca:dd:15:00:ff:", "02-ca-dd-15-00-ff", "2:ca:dd:15:00:0ff",
          " 2:ca:dd:15:00:ff", "02:ca:dd:15:00:+f", "02:ca:dd:15:00:fg", ""}) {
        EXPECT_EQ(ptylink::ParseMac(bad), std::nullopt) << "'" << bad << "'";
    }
}
