// SPDX-License-Identifier: MIT
#include "options.h"

#include "command_line.h"
#include "qornet.h"

#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace cardsim {

namespace {

// The highest per-card UART count that --ports accepts, matching the 0..6 in its error text.
constexpr uint64_t kMaxUarts = 6;

using ptylink::NumberBase;

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out,
                   NumberBase base = NumberBase::DecimalOr0x) {
    // On failure, out is set to 0; the caller tells success apart only by the returned bool.
    const auto v = ptylink::ParseUnsigned(text, max, base);
    *out = v.value_or(0);
    return v.has_value();
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    // getline yields nothing for empty text and drops a field after a trailing separator, so the
    // check below adds that field back: "1,2," gives {"1", "2", ""}, and the empty part then fails
    // to parse instead of being ignored.
    while (std::getline(ss, part, sep)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == sep) {
        parts.emplace_back();
    }
    return parts;
}

// "--NAME wants WHAT from MIN to MAX, not 'ARG'" unless arg is such a number.
template <typename T>
std::string Ranged(const std::string& arg, const char* name, const char* what, uint64_t min,
                   uint64_t max, T* out) {
    uint64_t v = 0;
    // The parser enforces max and the minimum is checked here: --cards 0 gives "--cards wants a
    // number from 1 to 256, not '0'".
    if (!ParseUnsigned(arg, max, &v) || v < min) {
        return std::string("--") + name + " wants " + what + " from " + std::to_string(min) +
               " to " + std::to_string(max) + ", not '" + arg + "'";
    }
    *out = static_cast<T>(v);
    return {};
}

// Up to words.size() comma-separated 32-bit words.
template <size_t N>
std::string Words(const std::string& arg, const char* name, uint32_t (&words)[N]) {
    const std::vector<std::string> parts = Split(arg, ',');
    // Empty text splits into no parts and is refused; words beyond those given keep their earlier
    // values, so --info 5 sets only the first word.
    if (parts.empty() || parts.size() > N) {
        return std::string("--") + name + " wants 1 to " + std::to_string(N) + " words, not '" +
               arg + "'";
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        uint64_t v = 0;
        if (!ParseUnsigned(parts[i], 0xFFFFFFFFu, &v)) {
            return std::string("--") + name + " wants 32-bit words, not '" + parts[i] + "'";
        }
        words[i] = static_cast<uint32_t>(v);
    }
    return {};
}

std::string Interface(const std::string& arg, Options* o) {
    // IFNAMSIZ counts the terminating NUL, so a name may have at most IFNAMSIZ - 1 characters;
    // slashes, "." and ".." are refused because DefaultPtyDir appends the name as a path
    // component.
    if (arg.empty() || arg.size() >= IFNAMSIZ || arg.find('/') != std::string::npos || arg == "." ||
        arg == "..") {
        return "invalid interface name '" + arg + "'";
    }
    o->interface = arg;
    return {};
}

std::string MacBase(const std::string& arg, Options* o) {
    const auto mac = ptylink::ParseMac(arg);
    // A set low bit in the first octet marks a group address, so multicast bases are refused.
    if (!mac || ((*mac)[0] & 1) != 0) {
        return "--mac-base wants a unicast MAC like 02:ca:dd:15:00:00, not '" + arg + "'";
    }
    o->macBase = *mac;
    return {};
}

std::string Ports(const std::string& arg, Options* o) {
    // Cleared so that a repeated --ports replaces the earlier list instead of extending it; counts
    // are decimal only.
    o->ports.clear();
    for (const std::string& part : Split(arg, ',')) {
        uint64_t v = 0;
        if (!ParseUnsigned(part, kMaxUarts, &v, NumberBase::Decimal)) {
            return "--ports wants a comma list of counts 0 to 6, not '" + arg + "'";
        }
        o->ports.push_back(static_cast<int>(v));
    }
    // Reached only for an empty argument, since Split returns at least one part for any non-empty
    // text.
    if (o->ports.empty()) {
        return "--ports wants a comma list of counts 0 to 6";
    }
    return {};
}

std::string Serial(const std::string& arg, Options* o) {
    const std::vector<std::string> parts = Split(arg, ':');
    uint64_t hi = 0;
    uint64_t lo = 0;
    // A third colon-separated part, as in "1:2:3", makes the size check fail.
    if (parts.size() != 2 || !ParseUnsigned(parts[0], 0xFFFFFFFFu, &hi) ||
        !ParseUnsigned(parts[1], 0xFFFFFFFFu, &lo)) {
        return "--serial wants two 32-bit halves HI:LO, not '" + arg + "'";
    }
    o->serialHigh = static_cast<uint32_t>(hi);
    o->serialLow = static_cast<uint32_t>(lo);
    return {};
}

std::string Date(const std::string& arg, Options* o) {
    uint64_t digits = 0;
    // Exactly eight decimal digits are required, as in 20240101.
    if (arg.size() != 8 || !ParseUnsigned(arg, 99999999, &digits, NumberBase::Decimal)) {
        return "--date wants YYYYMMDD, not '" + arg + "'";
    }
    // For 20240131, digits / 100 = 202401, so month = 1 and day = 31.
    const uint64_t month = digits / 100 % 100;
    const uint64_t day = digits % 100;
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return "--date wants a valid YYYYMMDD, not '" + arg + "'";
    }
    // The card keeps the date as its decimal digits read in hexadecimal.
    uint64_t v = 0;
    // Eight decimal digits are always valid hex and fit in 32 bits, so this cannot fail:
    // "20240101" becomes 0x20240101.
    ParseUnsigned(arg, 0xFFFFFFFFu, &v, NumberBase::Hexadecimal);
    o->date = static_cast<uint32_t>(v);
    return {};
}

std::string LineTiming(const std::string& arg, Options* o) {
    // Only the exact words "on" and "off" are accepted.
    if (arg != "on" && arg != "off") {
        return "--line-timing wants on or off, not '" + arg + "'";
    }
    o->lineTiming = arg == "on";
    return {};
}

// A path option: any non-empty text.
std::string Path(const std::string& arg, const char* name, const char* what, std::string* out) {
    // The path itself is not checked here beyond being non-empty.
    if (arg.empty()) {
        return std::string("--") + name + " wants " + what;
    }
    *out = arg;
    return {};
}

// One command-line option: how it is spelt and what its value does to the
// options. A null apply marks --help and --version.
struct OptionRow {
    const char* name;
    char shortName; // 0: long form only
    bool takesValue;
    // Returns an empty string on success, or the message to report.
    std::string (*apply)(const std::string& arg, Options* o);
};

using A = const std::string&;
// The table's order gives the row numbers the option reader reports back, so rows may be reordered
// but their indices must stay in step with the spellings built from them.
const OptionRow kOptionTable[] = {
    {"interface", 'i', true, Interface},
    {"cards", 0, true,
     [](A a, Options* o) { return Ranged(a, "cards", "a number", 1, 256, &o->cards); }},
    {"mac-base", 0, true, MacBase},
    {"ports", 0, true, Ports},
    {"status-interval", 0, true,
     [](A a, Options* o) {
         return Ranged(a, "status-interval", "milliseconds", 10, 60000, &o->statusIntervalMs);
     }},
    {"info", 0, true, [](A a, Options* o) { return Words(a, "info", o->info); }},
    {"tag", 0, true, [](A a, Options* o) { return Words(a, "tag", o->tag); }},
    {"card-id", 0, true,
     [](A a, Options* o) {
         return Ranged(a, "card-id", "a number", 0, QOR_MAX_CARD_ID, &o->cardId);
     }},
    {"serial", 0, true, Serial},
    {"date", 0, true, Date},
    {"card-version", 0, true,
     [](A a, Options* o) {
         return Ranged(a, "card-version", "a number", 0, 0xFFFF, &o->cardVersion);
     }},
    {"type", 0, true,
     [](A a, Options* o) { return Ranged(a, "type", "a number", 0, 0xFFFF, &o->type); }},
    {"pty-dir", 0, true,
     [](A a, Options* o) { return Path(a, "pty-dir", "a directory", &o->ptyDir); }},
    {"ready-file", 0, true,
     [](A a, Options* o) { return Path(a, "ready-file", "a path", &o->readyFile); }},
    {"uart-buffer", 0, true,
     [](A a, Options* o) {
         return Ranged(a, "uart-buffer", "a byte count", 1, 1u << 24, &o->uartBuffer);
     }},
    {"tx-buffer", 0, true,
     [](A a, Options* o) {
         return Ranged(a, "tx-buffer", "a byte count", 1, 1u << 24, &o->txBuffer);
     }},
    {"line-timing", 0, true, LineTiming},
    {"lose-replies", 0, true,
     [](A a, Options* o) {
         // The lower limit is 2, so at most every second reply is lost.
         return Ranged(a, "lose-replies", "a number", 2, 1000, &o->loseReplies);
     }},
    {"verbose", 'v', false,
     [](A, Options* o) {
         o->verbose = true;
         return std::string();
     }},
    {"help", 'h', false, nullptr},
    {"version", 0, false, nullptr},
};

} // namespace

// Cards past the end of the list use its last value: with ports {6, 2}, card 5 takes index min(5,
// 1) = 1, giving 2; ports must not be empty, which Ports ensures.
int Options::PortsOf(int card) const {
    const size_t i = std::min(static_cast<size_t>(card), ports.size() - 1);
    return ports[i];
}

// Adds card to the MAC as a 48-bit big-endian number with carry: base …:00:ff plus 2 gives
// …:01:01; a carry out of the first octet is dropped.
Mac Options::MacOf(int card) const {
    Mac m = macBase;
    unsigned carry = static_cast<unsigned>(card);
    for (int i = 5; i >= 0 && carry != 0; --i) {
        const unsigned sum = m[i] + carry;
        m[i] = static_cast<uint8_t>(sum & 0xFF);
        carry = sum >> 8;
    }
    return m;
}

const char* UsageText() {
    return "Usage: cardsim -i IFACE [options]\n"
           "A virtual serial card (or several) on a network interface: the card side of the\n"
           "card link protocol (EtherType 0xA55A) and of the network library stand-in's\n"
           "protocol (EtherType 0x88B5). Every UART is a pseudo-terminal.\n"
           "\n"
           "  -i, --interface IFACE   network interface to serve (required)\n"
           "      --cards N           number of virtual cards (default 1); each has a card\n"
           "                          ID of its own, so card-id + N may not pass 64\n"
           "      --mac-base MAC      MAC of card 0; card k uses MAC + k\n"
           "                          (default 02:ca:dd:15:00:00)\n"
           "      --ports LIST        UARTs per card, 0..6, comma list; the last value\n"
           "                          repeats for further cards (default 6)\n"
           "      --status-interval MS  period of CardStatus frames, 10..60000 (default 500)\n"
           "      --info W1[,W2[,W3]] card information words 1 to 3 (default 0)\n"
           "      --tag T1[,T2]       card tag words (default 0)\n"
           "      --card-id N         card ID 0..63 of card 0; card k answers to N + k\n"
           "                          (default 0)\n"
           "      --serial HI:LO      serial number halves, parameter 340 (card k: LO + k;\n"
           "                          default 0xCA5D:1)\n"
           "      --date YYYYMMDD     date, parameter 481 (default 20240101)\n"
           "      --card-version N    the card's version, parameter 511 (default 0x0102)\n"
           "      --type N            card type, parameter 635 (default 0x5A06)\n"
           "      --pty-dir DIR       where UART p of card k is published as the link\n"
           "                          DIR/card<k>-uart<p> (default /run/cardsim/IFACE as root,\n"
           "                          else $XDG_RUNTIME_DIR/cardsim/IFACE, else\n"
           "                          /tmp/cardsim-UID/IFACE)\n"
           "      --ready-file PATH   written once every UART is published and the sockets\n"
           "                          are open; removed at exit\n"
           "      --uart-buffer N     bytes each UART keeps for the stand-in's protocol\n"
           "                          (default 4096); overflow is dropped and counted\n"
           "      --tx-buffer BYTES   each UART's transmit buffer (default 4096); bytes a\n"
           "                          send brings beyond it are dropped, counted and\n"
           "                          reported in the port's send status\n"
           "      --line-timing on|off  on: a UART sends at its line rate (start, data,\n"
           "                          parity and stop bits per character); off: as fast\n"
           "                          as the pseudo-terminal takes bytes (default on)\n"
           "      --lose-replies N    a lossy link for the stand-in's protocol: every Nth\n"
           "                          reply (2..1000) is not sent, after its request was\n"
           "                          carried out (default: none lost)\n"
           "  -v, --verbose           print every frame by name and field\n"
           "  -h, --help              this text\n"
           "      --version           cardsim's own version\n"
           "\n"
           "Numbers may be decimal or 0x-prefixed hexadecimal.\n"
           "Signals: SIGUSR1 fall silent (no frames, no answers), SIGUSR2 resume,\n"
           "SIGHUP power cycle (a card ID written to parameter 501 comes into force, UART\n"
           "buffers are emptied), SIGINT/SIGTERM clean stop.\n"
           "Exit status: 0 after a clean stop, 1 on a run-time failure (also when the\n"
           "interface is removed), 2 on bad options.\n";
}

std::string DefaultPtyDir(const std::string& interface) {
    // Root uses /run; otherwise XDG_RUNTIME_DIR is used only when it is an absolute path;
    // otherwise the real user ID keeps /tmp directories apart per user.
    if (geteuid() == 0) {
        return "/run/cardsim/" + interface;
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/cardsim/" + interface;
    }
    return "/tmp/cardsim-" + std::to_string(getuid()) + "/" + interface;
}

namespace {

// What no single option can check; fills in the defaults that depend on others.
std::string Complete(Options* o) {
    if (o->interface.empty()) {
        return "the interface is required: -i IFACE";
    }
    // The last card's ID is cardId + cards - 1, and it must not exceed the highest card ID.
    if (o->cardId + o->cards - 1 > QOR_MAX_CARD_ID) {
        return "card IDs from " + std::to_string(o->cardId) + " for " + std::to_string(o->cards) +
               " cards go beyond " + std::to_string(QOR_MAX_CARD_ID);
    }
    // Filled in only now, because the default depends on the interface, which may come later on
    // the command line.
    if (o->ptyDir.empty()) {
        o->ptyDir = DefaultPtyDir(o->interface);
    }
    return {};
}

} // namespace

ParseStatus ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    // Spellings are built in table order, so step.row indexes kOptionTable directly.
    std::vector<ptylink::OptionSpelling> spellings;
    for (const OptionRow& row : kOptionTable) {
        spellings.push_back({row.name, row.shortName, row.takesValue});
    }
    ptylink::OptionReader reader(argc, argv, std::move(spellings));
    auto fail = [&](const std::string& message) {
        *error = message;
        return ParseStatus::Error;
    };
    for (;;) {
        const ptylink::OptionStep step = reader.Next();
        if (step.kind == ptylink::OptionStep::Kind::End) {
            break;
        }
        if (step.kind == ptylink::OptionStep::Kind::Error) {
            return fail(step.error);
        }
        const OptionRow& row = kOptionTable[step.row];
        // The only rows with a null apply are help and version; help is told apart by its name.
        if (row.apply == nullptr && std::string(row.name) == "help") {
            return ParseStatus::Help;
        }
        if (row.apply == nullptr) {
            // A value after it is meant for the card's version word, an option of its own.
            const char* next = reader.Following();
            if (next != nullptr && next[0] != '-') {
                return fail(std::string("--version takes no value; the card's version word is "
                                        "--card-version ") +
                            next);
            }
            return ParseStatus::Version;
        }
        // Options apply in command-line order, so a repeated option overwrites what the earlier
        // one set.
        if (std::string why = row.apply(step.value, o); !why.empty()) {
            return fail(why);
        }
    }
    // Runs once after every option, so its checks see the final values whatever the order of
    // options.
    const std::string why = Complete(o);
    return why.empty() ? ParseStatus::Run : fail(why);
}

} // namespace cardsim
