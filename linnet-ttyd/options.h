// SPDX-License-Identifier: MIT
// linnet-ttyd's command line and configuration file.
#pragma once

#include "command_line.h"
#include "serialline.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ttyd {

using ptylink::Mac;
using ptylink::MacText;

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

struct Settings {
    std::string dir = "/run/linnet";
    std::string group; // empty: the ptys stay the daemon user's alone
    size_t bufferBytes = 1 << 20;
    // All ports' buffers together; past it a port's oldest bytes go as when
    // its own bound is reached.
    size_t bufferTotalBytes = 64 << 20;
    // What a card port holds ahead of its line: the daemon never has more
    // than this on its way to the line.
    size_t cardBufferBytes = 1024;
    // How long the writers of a card that went away are held back before
    // their bytes are dropped at the line's pace: a card's reboot or a
    // replugged cable takes less.
    int holdSeconds = 30;
    std::vector<PortSpec> rs485;
    // Parity fixed for a port: a pty cannot carry even parity from the program.
    std::vector<std::pair<PortSpec, serialline::Parity>> parity;
};

// Which of the file's settings the command line overrides.
enum class Given : unsigned {
    Dir = 1,
    Group = 2,
    Buffer = 4,
    BufferTotal = 8,
    CardBuffer = 16,
    Hold = 32,
};

struct Options {
    Settings settings;
    std::string config = "/etc/linnet-ttyd.conf";
    bool configGiven = false;
    unsigned given = 0; // Given bits
    int intervalMs = 250;
    bool verbose = false;

    bool Has(Given g) const { return (given & static_cast<unsigned>(g)) != 0; }
};

enum class Command { Run, Status, Help, Version, Error };

// On Error, *error is a one-line message for the user.
Command ParseOptions(int argc, char** argv, Options* out, std::string* error);
const char* UsageText();
const char* VersionText();

// Reads configuration text into *out (starting from its current values). On
// a bad line, *error names the line number and the reason.
bool ParseConfig(const std::string& text, Settings* out, std::string* error);
// Reads the configuration file and applies the command line over it. A
// missing file is fine unless it was named on the command line. The file
// must be a regular file of at most kMaxConfigBytes (or the null device);
// it is opened without blocking, so a FIFO or a device is refused at once.
bool LoadSettings(const Options& options, Settings* out, std::string* error);
constexpr size_t kMaxConfigBytes = 1 << 20;

} // namespace ttyd
