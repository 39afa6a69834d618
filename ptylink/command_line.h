// SPDX-License-Identifier: MIT
// The command-line reading both programs share: getopt_long over a
// program's own table of options, with one wording for what is wrong, and
// the number and MAC address forms their options take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ptylink {

// How one option is spelt.
struct OptionSpelling {
    const char* name;
    char shortName; // 0: long form only
    bool takesValue;
};

// One step through a command line.
struct OptionStep {
    enum class Kind { Option, End, Error };
    Kind kind = Kind::End;
    size_t row = 0;    // Option: its place in the table
    std::string value; // Option: its value; empty for one that takes none
    std::string error; // Error: a one-line message for the user
};

// Reads a command line option by option. Arguments that are not options
// are an error: neither program takes any.
class OptionReader {
public:
    OptionReader(int argc, char** argv, std::vector<OptionSpelling> table);
    OptionStep Next();
    // The argument after the last option read, or null.
    const char* Following() const;

private:
    int m_argc;
    char** m_argv;
    std::vector<OptionSpelling> m_table;
    std::vector<option> m_long;
    std::string m_short;
};

enum class NumberBase { Decimal, Hexadecimal, DecimalOr0x };

// A whole unsigned number no larger than max: no sign, no spaces, nothing
// after it. DecimalOr0x reads "0x1F" as hexadecimal, anything else as decimal.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max,
                                      NumberBase base = NumberBase::DecimalOr0x);

using Mac = std::array<uint8_t, 6>;

// "02:ca:dd:15:00:00", either case.
std::optional<Mac> ParseMac(std::string_view text);
// Lower case, "02:ca:dd:15:00:00".
std::string MacText(const Mac& mac);

} // namespace ptylink
