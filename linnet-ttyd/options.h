// SPDX-License-Identifier: MIT
// linnet-ttyd's command line and configuration file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ttyd {

using Mac = std::array<uint8_t, 6>;

// A port named by its global number, or by its card's MAC address and its
// index on that card (index -1: every port of that card).
struct PortSpec {
    int global = -1;
    bool byMac = false;
    Mac mac{};
    int index = -1;

    bool Matches(int port, const Mac* cardMac, int indexOnCard) const;
    bool operator==(const PortSpec&) const = default;
};

bool ParsePortSpec(const std::string& text, PortSpec* out);
bool ParseMac(const std::string& text, Mac* out);
std::string MacText(const Mac& m);

struct Settings {
    std::string dir = "/run/linnet";
    std::string group; // empty: the ptys stay the daemon user's alone
    size_t bufferBytes = 1 << 20;
    std::vector<PortSpec> rs485;
    // Parity fixed for a port (0 none, 1 odd, 2 even): a pty cannot carry
    // even parity from the program.
    std::vector<std::pair<PortSpec, int>> parity;
};

struct Options {
    Settings settings;
    std::string config = "/etc/linnet-ttyd.conf";
    bool configGiven = false;
    // What the command line set, so the file does not override it.
    bool dirGiven = false;
    bool groupGiven = false;
    bool bufferGiven = false;
    std::vector<PortSpec> rs485;
    std::vector<std::pair<PortSpec, int>> parity;
    int intervalMs = 250;
    bool verbose = false;
};

enum class Command { kRun, kStatus, kHelp, kError };

// On kError, *error is a one-line message for the user.
Command ParseOptions(int argc, char** argv, Options* out, std::string* error);
const char* UsageText();

// Reads configuration text into *out (starting from its current values). On
// a bad line, *error names the line number and the reason.
bool ParseConfig(const std::string& text, Settings* out, std::string* error);
// Reads the configuration file and applies the command line over it. A
// missing file is fine unless it was named on the command line.
bool LoadSettings(const Options& options, Settings* out, std::string* error);

} // namespace ttyd
