// SPDX-License-Identifier: MIT
#include "options.h"

#include "command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ttyd {

namespace {

// A decimal number from min to max.
bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
    // max goes to ptylink::ParseUnsigned as its bound, and min is checked here against the result:
    // with min 10 and max 10000, "5" is refused and "250" gives 250.
    const auto v =
        ptylink::ParseUnsigned(text, static_cast<uint64_t>(max), ptylink::NumberBase::Decimal);
    if (!v || *v < static_cast<uint64_t>(min)) {
        return false;
    }
    *out = static_cast<long long>(*v);
    return true;
}

// "1048576", "512K", "1M".
bool ParseSize(const std::string& text, size_t* out) {
    if (text.empty()) {
        return false;
    }
    long long scale = 1;
    std::string digits = text;
    // A trailing K or M (either case) scales the digits before it, and the digits' bound is
    // divided by the same scale so the product never passes 1 GiB: "512K" gives 512 × 1024 =
    // 524288, "1024M" is 1 GiB, and "1025M" is refused.
    const char last = text.back();
    if (last == 'K' || last == 'k') {
        scale = 1024;
        digits.pop_back();
    } else if (last == 'M' || last == 'm') {
        scale = 1024 * 1024;
        digits.pop_back();
    }
    long long v = 0;
    // The lower bound of 1 refuses "0" and "0K".
    if (!ParseNumber(digits, 1, (1LL << 30) / scale, &v)) {
        return false;
    }
    *out = static_cast<size_t>(v * scale);
    return true;
}

// "PORTSPEC=none|odd|even".
bool ParseParitySetting(const std::string& text, std::pair<PortSpec, serialline::Parity>* out) {
    // The last '=' splits the text: a MAC has no '=', so what follows it is the parity and what
    // precedes it must be a port spec, as in "port3=even".
    const size_t eq = text.rfind('=');
    if (eq == std::string::npos || !ParsePortSpec(text.substr(0, eq), &out->first)) {
        return false;
    }
    const auto parity = serialline::ParseParity(std::string_view(text).substr(eq + 1));
    // On an unknown parity word the result is false, and out->first may already hold the parsed
    // port.
    if (parity) {
        out->second = *parity;
    }
    return parity.has_value();
}

} // namespace

bool PortSpec::Matches(int port, const Mac* cardMac, int indexOnCard) const {
    // A spec by global number compares only that number. One by MAC needs the card's MAC known (a
    // non-null cardMac) and equal; an index of -1 then takes every port of the card, and
    // "MAC/port2" matches only the port at index 2, whatever its global number.
    if (!byMac) {
        return port == global;
    }
    return cardMac != nullptr && *cardMac == mac && (index < 0 || index == indexOnCard);
}

bool ParseMac(const std::string& text, Mac* out) {
    // *out is left as it was when the text is not a MAC.
    const auto mac = ptylink::ParseMac(text);
    if (mac) {
        *out = *mac;
    }
    return mac.has_value();
}

bool ParsePortSpec(const std::string& text, PortSpec* out) {
    // Forms, in the order tried: "MAC/portN" or "MAC/N" (index on the card, 0 to 5), a bare MAC
    // (index -1, every port of the card), then "portN" or "N" (global number, 0 to INT_MAX).
    PortSpec which;
    std::string port = text;
    const size_t slash = text.find('/');
    // With a slash, the part before it must be a MAC; a bad MAC refuses the whole spec rather than
    // falling back to a global number.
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
    // The "port" prefix is optional: rfind at position 0 only tests that the text starts with it,
    // so "port3" and "3" both give 3.
    if (port.rfind("port", 0) == 0) {
        port = port.substr(4);
    }
    long long n = 0;
    // "MAC/port7" is refused because a card index cannot pass 5, while "port7" alone is global
    // port 7.
    if (!ParseNumber(port, 0, which.byMac ? 5 : INT_MAX, &n)) {
        return false;
    }
    (which.byMac ? which.index : which.global) = static_cast<int>(n);
    *out = which;
    return true;
}

namespace {

// The message names all three accepted forms and is used when an rs485 value is refused.
std::string PortText(const std::string& v) {
    return "'" + v + "' is not a port (portN, MAC/portN or MAC)";
}

std::string Size(const char* name, const std::string& v, size_t* out) {
    // An empty string on success, as every row's apply returns; the 1G in the message is
    // ParseSize's 1 << 30 bound.
    return ParseSize(v, out) ? std::string()
                             : std::string(name) + ": '" + v + "' is not a size from 1 byte to 1G";
}

// How a setting's values are written: one value; one or more (each taken on
// its own); or, for parity, PORTSPEC=VALUE on the command line and two
// values in the file.
enum class Shape { None, One, Many, Pair };

// One option or setting: how it is spelt, and what its value does. A row
// with a Given bit or inFile is a setting; the others are the command
// line's alone. apply returns an empty string or the reason the value is
// refused.
struct Row {
    const char* name;
    char shortName; // 0: long form only
    Shape shape;
    // Only rows with inFile are found by ParseConfig, so config, interval, status, verbose, help
    // and version are unknown settings in the file.
    bool inFile;
    // ParseOptions ORs this into Options::given once apply succeeds, so LoadSettings lets that
    // command-line value override the file's. kNone adds no bit, which is why rs485 and parity are
    // appended rather than overriding.
    Given given;
    // Each apply writes into Options and returns either an empty string or a message that starts
    // with the setting's name, to which "--" or a line number is put in front.
    std::string (*apply)(const std::string& value, Options* o, Command* command);
};

using V = const std::string&;
// A Given of value zero: no bit, for rows the merge with the file does not track.
constexpr Given kNone{};

// ParseOptions passes these rows to ptylink::OptionReader in this order and indexes kRows by the
// step's row, so the table's order is also the reader's.
const Row kRows[] = {
    {"dir", 'd', Shape::One, true, Given::Dir,
     [](V v, Options* o, Command*) {
         // An empty value, or one not starting with '/', is refused.
         if (v.empty() || v[0] != '/') {
             return "dir needs an absolute path, not '" + v + "'";
         }
         o->settings.dir = v;
         return std::string();
     }},
    {"group", 'g', Shape::One, true, Given::Group,
     [](V v, Options* o, Command*) {
         o->settings.group = v;
         return std::string();
     }},
    {"config", 'c', Shape::One, false, kNone,
     [](V v, Options* o, Command*) {
         // configGiven makes a missing file an error in LoadSettings; without it, an absent
         // default file is skipped.
         o->config = v;
         o->configGiven = true;
         return std::string();
     }},
    {"rs485", 0, Shape::Many, true, kNone,
     [](V v, Options* o, Command*) {
         PortSpec which;
         // Each value is one spec appended to rs485; in the file, several specs on one line each
         // come through here in turn.
         if (!ParsePortSpec(v, &which)) {
             return "rs485: " + PortText(v);
         }
         o->settings.rs485.push_back(which);
         return std::string();
     }},
    {"parity", 0, Shape::Pair, true, kNone,
     [](V v, Options* o, Command*) {
         std::pair<PortSpec, serialline::Parity> p;
         // From the command line v is "PORTSPEC=VALUE"; ParseConfig joins the file's two words
         // into the same form before calling this.
         if (!ParseParitySetting(v, &p)) {
             return "parity takes a port and none, odd or even, not '" + v + "'";
         }
         o->settings.parity.push_back(p);
         return std::string();
     }},
    {"buffer", 0, Shape::One, true, Given::Buffer,
     [](V v, Options* o, Command*) { return Size("buffer", v, &o->settings.bufferBytes); }},
    {"buffer-total", 0, Shape::One, true, Given::BufferTotal,
     [](V v, Options* o, Command*) {
         return Size("buffer-total", v, &o->settings.bufferTotalBytes);
     }},
    {"card-buffer", 0, Shape::One, true, Given::CardBuffer,
     [](V v, Options* o, Command*) {
         long long n = 0;
         // From 64 to 1 << 20 (1048576) bytes; ToCard reads no further ahead of the line than this
         // and keeps a quarter of it free.
         if (!ParseNumber(v, 64, 1 << 20, &n)) {
             return "card-buffer: '" + v + "' is not a byte count from 64 to 1048576";
         }
         o->settings.cardBufferBytes = static_cast<size_t>(n);
         return std::string();
     }},
    {"hold", 0, Shape::One, true, Given::Hold,
     [](V v, Options* o, Command*) {
         long long n = 0;
         // From one second to 86400, a day.
         if (!ParseNumber(v, 1, 86400, &n)) {
             return "hold: '" + v + "' is not a number of seconds from 1 to 86400";
         }
         o->settings.holdSeconds = static_cast<int>(n);
         return std::string();
     }},
    {"interval", 0, Shape::One, false, kNone,
     [](V v, Options* o, Command*) {
         long long ms = 0;
         // This is command line only (not inFile), so it sits in Options rather than Settings.
         if (!ParseNumber(v, 10, 10000, &ms)) {
             return "interval: '" + v + "' is not a number of milliseconds from 10 to 10000";
         }
         o->intervalMs = static_cast<int>(ms);
         return std::string();
     }},
    {"status", 0, Shape::None, false, kNone,
     [](V, Options*, Command* c) {
         *c = Command::Status;
         // Unlike --help and --version, ParseOptions keeps going after --status, so a --dir or
         // --config after it still counts when main reads that folder's status.
         return std::string();
     }},
    {"verbose", 'v', Shape::None, false, kNone,
     [](V, Options* o, Command*) {
         o->verbose = true;
         return std::string();
     }},
    {"help", 'h', Shape::None, false, kNone,
     [](V, Options*, Command* c) {
         *c = Command::Help;
         // ParseOptions returns Help as soon as this row is applied, so later arguments, even bad
         // ones, are not looked at.
         return std::string();
     }},
    {"version", 0, Shape::None, false, kNone,
     [](V, Options*, Command* c) {
         *c = Command::Version;
         return std::string();
     }},
};

// The first control character of a line (a NUL included), or npos.
size_t ControlAt(const std::string& line) {
    // Tab is allowed, but every other byte below 0x20, NUL and a mid-line CR included, and DEL
    // (0x7f) are refused. Bytes from 0x80 up pass, so UTF-8 text is accepted. "hold 30" followed
    // by 0x01 gives index 7.
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return i;
        }
    }
    return std::string::npos;
}

} // namespace

// The defaults listed here are the initialisers in Settings and Options; a change to one needs the
// same change in the other.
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
           "      --buffer-total SIZE  bytes kept for all ports together (default 64M)\n"
           "      --card-buffer BYTES  what a card port holds ahead of its line; the\n"
           "                        daemon never has more on its way (default 1024)\n"
           "      --hold SECONDS    how long the writers of a card that went away are\n"
           "                        held before their bytes are dropped (default 30)\n"
           "      --interval MS     how often cards are looked for (default 250)\n"
           "      --status          print the status of the daemon publishing in DIR\n"
           "  -v, --verbose         log every card, port and setting change\n"
           "  -h, --help            this text\n"
           "      --version         the version\n";
}

const char* VersionText() {
    // LINNET_TTYD_VERSION must expand to a string literal, which is joined to the others at
    // compile time.
    return "linnet-ttyd " LINNET_TTYD_VERSION "\n";
}

Command ParseOptions(int argc, char** argv, Options* out, std::string* error) {
    // There is one spelling per row, in kRows order; a row takes a value exactly when its shape is
    // not None.
    std::vector<ptylink::OptionSpelling> spellings;
    for (const Row& r : kRows) {
        spellings.push_back({r.name, r.shortName, r.shape != Shape::None});
    }
    ptylink::OptionReader reader(argc, argv, std::move(spellings));
    // The command stays Run unless a row's apply changes it (status, help, version).
    Command command = Command::Run;
    for (;;) {
        const ptylink::OptionStep step = reader.Next();
        if (step.kind == ptylink::OptionStep::Kind::End) {
            break;
        }
        if (step.kind == ptylink::OptionStep::Kind::Error) {
            *error = step.error;
            return Command::Error;
        }
        // step.row indexes kRows because the spellings were built in the same order.
        const Row& row = kRows[step.row];
        if (std::string why = row.apply(step.value, out, &command); !why.empty()) {
            *error = "--" + why;
            return Command::Error;
        }
        // This is reached only after apply succeeded, so a refused value sets no Given bit.
        out->given |= static_cast<unsigned>(row.given);
        if (command == Command::Help || command == Command::Version) {
            return command;
        }
    }
    return command;
}

bool ParseConfig(const std::string& text, Settings* out, std::string* error) {
    // Working on an Options copy lets the same row lambdas serve the file. *out changes only at
    // the end, after every line passed, so a bad line leaves it as it was.
    Options o;
    o.settings = *out;
    Command ignored = Command::Run;
    size_t begin = 0;
    // number counts lines from 1 for messages. The loop ends once begin passes the text, so a
    // final newline adds no empty line, and a last line without one is still read.
    for (int number = 1; begin < text.size(); ++number) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        const std::string at = "line " + std::to_string(number) + ": ";
        // CRLF line ends are accepted; only the one CR at the end is dropped, and any other goes
        // to the control check below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The check comes before the comment is cut, so a control character inside a comment
        // refuses the file too; the column is one-based (index 7 is column 8).
        if (const size_t bad = ControlAt(line); bad != std::string::npos) {
            char what[64];
            std::snprintf(what, sizeof what, "control character 0x%02x at column %zu",
                          static_cast<unsigned char>(line[bad]), bad + 1);
            *error = at + what;
            return false;
        }
        // '#' anywhere starts a comment, so no value can contain '#'.
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string key;
        // Blank and comment-only lines are skipped but still counted.
        if (!(words >> key)) {
            continue;
        }
        std::vector<std::string> values;
        for (std::string v; words >> v;) {
            values.push_back(v);
        }
        const Row* row = nullptr;
        // Only rows marked inFile match; the names of the others are reported as unknown settings.
        for (const Row& r : kRows) {
            if (r.inFile && key == r.name) {
                row = &r;
            }
        }
        if (row == nullptr) {
            *error = at + "unknown setting '" + key + "'";
            return false;
        }
        if (values.empty()) {
            *error = at + "'" + key + "' needs a value";
            return false;
        }
        // One takes exactly one word and Pair two; Many takes one or more, each applied on its
        // own.
        if ((row->shape == Shape::One && values.size() != 1) ||
            (row->shape == Shape::Pair && values.size() != 2)) {
            *error = at + "'" + key + "' takes " +
                     (row->shape == Shape::One ? "one value" : "a port and a value");
            return false;
        }
        if (row->shape == Shape::Pair) {
            // The file's "parity port3 even" becomes "port3=even", the command line's form, so
            // ParseParitySetting reads both.
            values = {values[0] + "=" + values[1]};
        }
        for (const std::string& v : values) {
            // File rows never change the command, so ignored only satisfies the signature.
            if (std::string why = row->apply(v, &o, &ignored); !why.empty()) {
                *error = at + why;
                return false;
            }
        }
    }
    *out = o.settings;
    return true;
}

namespace {

// The file's text, or false with *error. Opened without blocking and read
// with a bound, so a FIFO, a device or a huge file cannot hold the daemon.
bool ReadConfigFile(const Options& options, std::string* text, bool* absent, std::string* error) {
    const std::string& path = options.config;
    *absent = false;
    // O_NONBLOCK keeps open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *absent = errno == ENOENT;
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
        close(fd); // /dev/null: no settings
        text->clear();
        return true;
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory, not a file";
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISFIFO(st.st_mode) ? "is a FIFO, not a regular file"
                                   : "is a device or socket, not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        why = "is larger than 1 MiB";
    }
    // The loop runs only while why is empty, so any refusal above skips reading and goes straight
    // to close.
    text->clear();
    while (why.empty()) {
        char buf[8192];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Interrupted reads are retried; any other error ends the loop with its message.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = std::strerror(errno);
        } else if (n == 0) {
            break;
        } else if (text->size() + static_cast<size_t>(n) > kMaxConfigBytes) {
            why = "is larger than 1 MiB";
        } else {
            text->append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!why.empty()) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace

bool LoadSettings(const Options& options, Settings* out, std::string* error) {
    Settings s;
    std::string text;
    bool absent = false;
    // The file fills in over the defaults first, and then the command line is laid over it.
    if (ReadConfigFile(options, &text, &absent, error)) {
        std::string why;
        if (!ParseConfig(text, &s, &why)) {
            *error = options.config + ": " + why;
            return false;
        }
    } else if (options.configGiven || !absent) {
        return false;
    }
    const Settings& cl = options.settings;
    // Scalar settings override only when their Given bit is set, so a value the command line never
    // named keeps the file's or the default.
    if (options.Has(Given::Dir)) {
        s.dir = cl.dir;
    }
    if (options.Has(Given::Group)) {
        s.group = cl.group;
    }
    if (options.Has(Given::Buffer)) {
        s.bufferBytes = cl.bufferBytes;
    }
    if (options.Has(Given::BufferTotal)) {
        s.bufferTotalBytes = cl.bufferTotalBytes;
    }
    if (options.Has(Given::CardBuffer)) {
        s.cardBufferBytes = cl.cardBufferBytes;
    }
    if (options.Has(Given::Hold)) {
        s.holdSeconds = cl.holdSeconds;
    }
    // rs485 and parity specs are appended after the file's. For parity, where ToCard takes the
    // last matching entry, a command-line port3=odd beats the file's "parity port3 even".
    s.rs485.insert(s.rs485.end(), cl.rs485.begin(), cl.rs485.end());
    s.parity.insert(s.parity.end(), cl.parity.begin(), cl.parity.end());
    *out = s;
    return true;
}

} // namespace ttyd
