// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <charconv>
#include <cstdio>

namespace ptylink {

namespace {

// getopt_long hands back this plus the row's place for a long option.
constexpr int kLongBase = 1000;

} // namespace

OptionReader::OptionReader(int argc, char** argv, std::vector<OptionSpelling> table)
    : m_argc(argc), m_argv(argv), m_table(std::move(table)), m_short(":") {
    // A leading ':' reports a missing value apart from an unknown option.
    for (size_t i = 0; i < m_table.size(); ++i) {
        const OptionSpelling& s = m_table[i];
        const int has = s.takesValue ? required_argument : no_argument;
        m_long.push_back({s.name, has, nullptr, kLongBase + static_cast<int>(i)});
        if (s.shortName != 0) {
            m_short += s.shortName;
            m_short += s.takesValue ? ":" : "";
        }
    }
    m_long.push_back({nullptr, 0, nullptr, 0});
    optind = 0; // a full reset, so one process can read several command lines
    opterr = 0;
}

OptionStep OptionReader::Next() {
    OptionStep step;
    // The argument the option starts in, for the messages.
    const int at = optind != 0 ? optind : 1;
    const int c = getopt_long(m_argc, m_argv, m_short.c_str(), m_long.data(), nullptr);
    if (c == -1) {
        if (optind < m_argc) {
            step.kind = OptionStep::Kind::Error;
            step.error = std::string("unexpected argument '") + m_argv[optind] + "'";
        }
        return step;
    }
    step.kind = OptionStep::Kind::Error;
    if (c == ':') {
        step.error = std::string("option ") + m_argv[at] + " needs a value";
        return step;
    }
    if (c == '?') {
        // A known long option given a value it does not take comes back as '?' too.
        if (optopt >= kLongBase) {
            step.error = std::string("option --") +
                         m_table[static_cast<size_t>(optopt - kLongBase)].name + " takes no value";
        } else if (optopt != 0) {
            step.error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
        } else {
            step.error = std::string("unknown option '") + m_argv[at] + "'";
        }
        return step;
    }
    step.kind = OptionStep::Kind::Option;
    if (c >= kLongBase) {
        step.row = static_cast<size_t>(c - kLongBase);
    } else {
        for (size_t i = 0; i < m_table.size(); ++i) {
            if (m_table[i].shortName == c) {
                step.row = i;
            }
        }
    }
    step.value = optarg != nullptr ? optarg : "";
    return step;
}

const char* OptionReader::Following() const {
    return optind < m_argc ? m_argv[optind] : nullptr;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max, NumberBase base) {
    int radix = base == NumberBase::Hexadecimal ? 16 : 10;
    if (base == NumberBase::DecimalOr0x && text.size() > 2 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    }
    // from_chars takes no sign, space or prefix for an unsigned number.
    uint64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, radix);
    if (error != std::errc() || end != text.data() + text.size() || v > max) {
        return std::nullopt;
    }
    return v;
}

std::optional<Mac> ParseMac(std::string_view text) {
    Mac mac{};
    if (text.size() != 17) {
        return std::nullopt;
    }
    for (size_t i = 0; i < mac.size(); ++i) {
        const std::string_view pair = text.substr(i * 3, 2);
        const auto v = ParseUnsigned(pair, 0xFF, NumberBase::Hexadecimal);
        if (!v || (i < 5 && text[i * 3 + 2] != ':')) {
            return std::nullopt;
        }
        mac[i] = static_cast<uint8_t>(*v);
    }
    return mac;
}

std::string MacText(const Mac& m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

} // namespace ptylink
