// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ttyd {

namespace {

bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const long long v = std::stoll(text);
    if (v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// "1048576", "512K", "1M".
bool ParseSize(const std::string& text, size_t* out) {
    if (text.empty()) {
        return false;
    }
    long long scale = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'K' || last == 'k') {
        scale = 1024;
        digits.pop_back();
    } else if (last == 'M' || last == 'm') {
        scale = 1024 * 1024;
        digits.pop_back();
    }
    long long v = 0;
    if (!ParseNumber(digits, 1, (1LL << 30) / scale, &v)) {
        return false;
    }
    *out = static_cast<size_t>(v * scale);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "PORTSPEC=none|odd|even".
bool ParseParitySetting(const std::string& text, std::pair<PortSpec, int>* out) {
    const size_t eq = text.rfind('=');
    if (eq == std::string::npos || !ParsePortSpec(text.substr(0, eq), &out->first)) {
        return false;
    }
    const std::string v = text.substr(eq + 1);
    out->second = v == "none" ? 0 : v == "odd" ? 1 : v == "even" ? 2 : -1;
    return out->second >= 0;
}

} // namespace

bool PortSpec::Matches(int port, const Mac* cardMac, int indexOnCard) const {
    if (!byMac) {
        return port == global;
    }
    return cardMac != nullptr && *cardMac == mac && (index < 0 || index == indexOnCard);
}

bool ParseMac(const std::string& text, Mac* out) {
    if (text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < 6; ++i) {
        const int hi = HexDigit(text[i * 3]);
        const int lo = HexDigit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) {
            return false;
        }
        (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::string MacText(const Mac& m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

bool ParsePortSpec(const std::string& text, PortSpec* out) {
    PortSpec which;
    std::string port = text;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        if (!ParseMac(text.substr(0, slash), &which.mac)) {
            return false;
        }
        which.byMac = true;
        port = text.substr(slash + 1);
    } else if (ParseMac(text, &which.mac)) {
        which.byMac = true;
        *out = which;
        return true;
    }
    if (port.rfind("port", 0) == 0) {
        port = port.substr(4);
    }
    long long n = 0;
    if (!ParseNumber(port, 0, which.byMac ? 5 : INT_MAX, &n)) {
        return false;
    }
    (which.byMac ? which.index : which.global) = static_cast<int>(n);
    *out = which;
    return true;
}

const char* UsageText() {
    return "Usage: linnet-ttyd [options]\n"
           "Publishes every port of every online serial card as a pseudo-terminal.\n"
           "\n"
           "  -d, --dir DIR         publish the links in DIR (default /run/linnet)\n"
           "  -g, --group NAME      give group NAME read and write on the ptys\n"
           "  -c, --config FILE     configuration file (default /etc/linnet-ttyd.conf)\n"
           "      --rs485 PORTSPEC  put a port in RS-485 mode when its card comes online;\n"
           "                        PORTSPEC is portN (global number), MAC/portN or MAC\n"
           "      --parity PORTSPEC=none|odd|even\n"
           "                        fix a port's parity (a pty cannot show even parity)\n"
           "      --buffer SIZE     bytes kept per port for a program that does not read\n"
           "                        (default 1M; K and M suffixes)\n"
           "      --interval MS     how often cards and settings are looked at (default 250)\n"
           "      --status          print the status of the daemon publishing in DIR\n"
           "  -v, --verbose         log every card, port and setting change\n"
           "  -h, --help            this text\n";
}

Command ParseOptions(int argc, char** argv, Options* out, std::string* error) {
    enum { kRs485 = 256, kParity, kBuffer, kInterval, kStatus };
    static const option kLong[] = {{"dir", required_argument, nullptr, 'd'},
                                   {"group", required_argument, nullptr, 'g'},
                                   {"config", required_argument, nullptr, 'c'},
                                   {"rs485", required_argument, nullptr, kRs485},
                                   {"parity", required_argument, nullptr, kParity},
                                   {"buffer", required_argument, nullptr, kBuffer},
                                   {"interval", required_argument, nullptr, kInterval},
                                   {"status", no_argument, nullptr, kStatus},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    Command command = Command::kRun;
    optind = 0;
    opterr = 0;
    for (;;) {
        const int at = optind ? optind : 1;
        const int c = getopt_long(argc, argv, ":d:g:c:vh", kLong, nullptr);
        if (c == -1) {
            break;
        }
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'd':
            if (arg.empty() || arg[0] != '/') {
                *error = "--dir needs an absolute path, not '" + arg + "'";
                return Command::kError;
            }
            out->settings.dir = arg;
            out->dirGiven = true;
            break;
        case 'g':
            out->settings.group = arg;
            out->groupGiven = true;
            break;
        case 'c':
            out->config = arg;
            out->configGiven = true;
            break;
        case kRs485: {
            PortSpec which;
            if (!ParsePortSpec(arg, &which)) {
                *error = "--rs485: '" + arg + "' is not a port (portN, MAC/portN or MAC)";
                return Command::kError;
            }
            out->rs485.push_back(which);
            break;
        }
        case kParity: {
            std::pair<PortSpec, int> p;
            if (!ParseParitySetting(arg, &p)) {
                *error = "--parity: '" + arg + "' is not PORTSPEC=none, odd or even";
                return Command::kError;
            }
            out->parity.push_back(p);
            break;
        }
        case kBuffer:
            if (!ParseSize(arg, &out->settings.bufferBytes)) {
                *error = "--buffer: '" + arg + "' is not a size from 1 byte to 1G";
                return Command::kError;
            }
            out->bufferGiven = true;
            break;
        case kInterval: {
            long long ms = 0;
            if (!ParseNumber(arg, 10, 10000, &ms)) {
                *error =
                    "--interval: '" + arg + "' is not a number of milliseconds from 10 to 10000";
                return Command::kError;
            }
            out->intervalMs = static_cast<int>(ms);
            break;
        }
        case kStatus:
            command = Command::kStatus;
            break;
        case 'v':
            out->verbose = true;
            break;
        case 'h':
            return Command::kHelp;
        case ':':
            *error = std::string("option ") + argv[at] + " needs a value";
            return Command::kError;
        default:
            *error = std::string("unknown option '") + argv[at] + "'";
            return Command::kError;
        }
    }
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return Command::kError;
    }
    return command;
}

bool ParseConfig(const std::string& text, Settings* out, std::string* error) {
    Settings s = *out;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) {
            continue;
        }
        std::vector<std::string> values;
        for (std::string v; words >> v;) {
            values.push_back(v);
        }
        const std::string at = "line " + std::to_string(number) + ": ";
        if (values.empty()) {
            *error = at + "'" + key + "' needs a value";
            return false;
        }
        if (key == "rs485") {
            for (const std::string& v : values) {
                PortSpec which;
                if (!ParsePortSpec(v, &which)) {
                    *error = at + "'" + v + "' is not a port (portN, MAC/portN or MAC)";
                    return false;
                }
                s.rs485.push_back(which);
            }
            continue;
        }
        if (key == "parity") {
            std::pair<PortSpec, int> p;
            if (values.size() != 2 || !ParseParitySetting(values[0] + "=" + values[1], &p)) {
                *error = at + "parity takes a port and none, odd or even";
                return false;
            }
            s.parity.push_back(p);
            continue;
        }
        if (values.size() != 1) {
            *error = at + "'" + key + "' takes one value";
            return false;
        }
        const std::string& v = values[0];
        if (key == "dir") {
            if (v[0] != '/') {
                *error = at + "dir needs an absolute path";
                return false;
            }
            s.dir = v;
        } else if (key == "group") {
            s.group = v;
        } else if (key == "buffer") {
            if (!ParseSize(v, &s.bufferBytes)) {
                *error = at + "'" + v + "' is not a size from 1 byte to 1G";
                return false;
            }
        } else {
            *error = at + "unknown setting '" + key + "'";
            return false;
        }
    }
    *out = s;
    return true;
}

bool LoadSettings(const Options& options, Settings* out, std::string* error) {
    Settings s;
    std::ifstream file(options.config);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        if (file.bad()) {
            *error = options.config + ": " + std::strerror(errno);
            return false;
        }
        std::string why;
        if (!ParseConfig(text.str(), &s, &why)) {
            *error = options.config + ": " + why;
            return false;
        }
    } else if (options.configGiven || errno != ENOENT) {
        *error = options.config + ": " + std::strerror(errno);
        return false;
    }
    const Settings& cl = options.settings;
    if (options.dirGiven) {
        s.dir = cl.dir;
    }
    if (options.groupGiven) {
        s.group = cl.group;
    }
    if (options.bufferGiven) {
        s.bufferBytes = cl.bufferBytes;
    }
    s.rs485.insert(s.rs485.end(), options.rs485.begin(), options.rs485.end());
    s.parity.insert(s.parity.end(), options.parity.begin(), options.parity.end());
    *out = s;
    return true;
}

} // namespace ttyd
