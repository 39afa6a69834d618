/*
 * Turns the command line into Options and answers per-card questions about it. ParseOptions runs
 * getopt_long over kLongOptions and checks each value with ParseUnsigned, Split or ParseMac. It
 * stores each value in the Options it was given, so a later occurrence of an option overwrites an
 * earlier one and unnamed fields keep what they held before the call. Checks that span several
 * options, and the default pty directory that depends on the interface, run after the loop, so
 * option order does not matter. PortsOf and MacOf then derive each card's UART count and MAC from
 * the parsed values.
 */
#include "options.h"

#include <getopt.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace cardsim {

namespace {

// Accepts only a whole string holding an unsigned number no larger than max. strtoull would accept
// a leading sign or blanks and would wrap "-1" to its largest value, so those are refused up
// front; base 0 also lets 0x-prefixed hexadecimal through. Example: "0x10" gives 16, "12a" fails
// on the leftover character, and "70000" with max 60000 fails.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out, int base = 0) {
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtoull reports overflow only through errno, so errno must be cleared first.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// getline yields no empty field after a trailing separator, so one is added here. "1,2," gives
// {"1", "2", ""}, which the number check then refuses; an empty text gives no parts, and ",1"
// gives {"", "1"}.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, sep)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == sep) {
        parts.emplace_back();
    }
    return parts;
}

bool ParseMac(const std::string& text, Mac* mac) {
    unsigned v[6];
    char tail;
    // The %c catches any trailing character and makes sscanf return 7. The length of 17 with five
    // colons forces exactly two hex digits per byte, refusing forms like 2:ca:dd:15:0:0.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6 ||
        text.size() != 17) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        (*mac)[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

// Codes for options without a short letter start at 1000, above any character value getopt_long
// returns for a short option.
enum LongOnly {
    kCards = 1000,
    kMacBase,
    kPorts,
    kStatusInterval,
    kInfo,
    kTag,
    kCardId,
    kSerial,
    kDate,
    kVersion,
    kType,
    kPtyDir,
    kReadyFile,
    kUartBuffer,
    kLoseReplies,
};

// getopt_long stops at the all-null entry. With a null flag, each entry makes getopt_long return
// its val: either the short letter or a LongOnly code.
const option kLongOptions[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"cards", required_argument, nullptr, kCards},
    {"mac-base", required_argument, nullptr, kMacBase},
    {"ports", required_argument, nullptr, kPorts},
    {"status-interval", required_argument, nullptr, kStatusInterval},
    {"info", required_argument, nullptr, kInfo},
    {"tag", required_argument, nullptr, kTag},
    {"card-id", required_argument, nullptr, kCardId},
    {"serial", required_argument, nullptr, kSerial},
    {"date", required_argument, nullptr, kDate},
    {"version", required_argument, nullptr, kVersion},
    {"type", required_argument, nullptr, kType},
    {"pty-dir", required_argument, nullptr, kPtyDir},
    {"ready-file", required_argument, nullptr, kReadyFile},
    {"uart-buffer", required_argument, nullptr, kUartBuffer},
    {"lose-replies", required_argument, nullptr, kLoseReplies},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// Cards past the end of the list take its last entry: with ports {2, 4}, card 0 gets 2 and cards
// 1, 5 or 200 get 4. ParseOptions refuses an empty --ports list.
int Options::PortsOf(int card) const {
    const size_t i = std::min(static_cast<size_t>(card), ports.size() - 1);
    return ports[i];
}

// Adds the card number to the MAC read as a 48-bit number, carrying from the last byte toward the
// first, and stops once no carry is left. Example: base 02:ca:dd:15:00:ff with card 2 puts 0xff +
// 2 = 0x101 in byte 5, which keeps 01 and carries 1 into byte 4, giving 02:ca:dd:15:01:01. A carry
// out of byte 0 is dropped.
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
           "      --version N         version, parameter 511 (default 0x0102)\n"
           "      --type N            card type, parameter 635 (default 0x5A06)\n"
           "      --pty-dir DIR       where UART p of card k is published as the link\n"
           "                          DIR/card<k>-uart<p> (default /run/cardsim/IFACE as root,\n"
           "                          else $XDG_RUNTIME_DIR/cardsim/IFACE, else\n"
           "                          /tmp/cardsim-UID/IFACE)\n"
           "      --ready-file PATH   written once every UART is published and the sockets\n"
           "                          are open; removed at exit\n"
           "      --uart-buffer N     bytes each UART keeps for the stand-in's protocol\n"
           "                          (default 4096); overflow is dropped and counted\n"
           "      --lose-replies N    a lossy link for the stand-in's protocol: every Nth\n"
           "                          reply (2..1000) is not sent, after its request was\n"
           "                          carried out (default: none lost)\n"
           "  -v, --verbose           print every frame by name and field\n"
           "  -h, --help              this text\n"
           "\n"
           "Numbers may be decimal or 0x-prefixed hexadecimal.\n"
           "Signals: SIGUSR1 fall silent (no frames, no answers), SIGUSR2 resume,\n"
           "SIGHUP power cycle (a card ID written to parameter 501 comes into force, UART\n"
           "buffers are emptied), SIGINT/SIGTERM clean stop.\n"
           "Exit status: 0 after a clean stop, 1 on a run-time failure (also when the\n"
           "interface is removed), 2 on bad options.\n";
}

// Root gets a system-wide directory. Others get XDG_RUNTIME_DIR when it is an absolute path, or
// else a directory under /tmp named by the real user ID.
std::string DefaultPtyDir(const std::string& interface) {
    if (geteuid() == 0) {
        return "/run/cardsim/" + interface;
    }
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/cardsim/" + interface;
    }
    return "/tmp/cardsim-" + std::to_string(getuid()) + "/" + interface;
}

ParseStatus ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    optind = 0; // full reset, so tests can parse several command lines
    // The caller gets its message through error, so getopt_long's own messages are turned off.
    opterr = 0;
    auto fail = [&](const std::string& message) {
        *error = message;
        return ParseStatus::kError;
    };
    int c;
    int longIndex = 0;
    // The leading colon makes a missing value return ':' instead of '?', so the switch can report
    // it apart from an unknown option.
    while ((c = getopt_long(argc, argv, ":i:vh", kLongOptions, &longIndex)) != -1) {
        // Empty for options without a value, so every case can read arg.
        const std::string arg = optarg != nullptr ? optarg : "";
        uint64_t v = 0;
        switch (c) {
        case 'i':
            // IFNAMSIZ counts the terminating NUL, so a name must be shorter than it. A slash, "."
            // or ".." are refused because the name becomes a path component of the default pty
            // directory.
            if (arg.empty() || arg.size() >= IFNAMSIZ || arg.find('/') != std::string::npos ||
                arg == "." || arg == "..") {
                return fail("invalid interface name '" + arg + "'");
            }
            o->interface = arg;
            break;
        case kCards:
            // ParseUnsigned checks only the upper bound, so zero is refused here; the other
            // options check their lower bounds the same way.
            if (!ParseUnsigned(arg, 256, &v) || v == 0) {
                return fail("--cards wants a number from 1 to 256, not '" + arg + "'");
            }
            o->cards = static_cast<int>(v);
            break;
        case kMacBase:
            if (!ParseMac(arg, &o->macBase) || (o->macBase[0] & 1) != 0) {
                return fail("--mac-base wants a unicast MAC like 02:ca:dd:15:00:00, not '" + arg +
                            "'");
            }
            break;
        case kPorts: {
            // Each --ports replaces the whole list, so only the last occurrence counts; base 10
            // refuses 0x forms here.
            o->ports.clear();
            for (const std::string& part : Split(arg, ',')) {
                if (!ParseUnsigned(part, 6, &v, 10)) {
                    return fail("--ports wants a comma list of counts 0 to 6, not '" + arg + "'");
                }
                o->ports.push_back(static_cast<int>(v));
            }
            if (o->ports.empty()) {
                return fail("--ports wants a comma list of counts 0 to 6");
            }
            break;
        }
        case kStatusInterval:
            if (!ParseUnsigned(arg, 60000, &v) || v < 10) {
                return fail("--status-interval wants milliseconds from 10 to 60000, not '" + arg +
                            "'");
            }
            o->statusIntervalMs = static_cast<int>(v);
            break;
        case kInfo:
        case kTag: {
            const bool info = c == kInfo;
            const size_t max = info ? 3 : 2;
            std::vector<std::string> parts = Split(arg, ',');
            // Giving fewer words than allowed leaves the remaining ones as they were: --info 5
            // sets only word 1.
            if (parts.empty() || parts.size() > max) {
                return fail(std::string(info ? "--info" : "--tag") + " wants 1 to " +
                            std::to_string(max) + " words, not '" + arg + "'");
            }
            for (size_t i = 0; i < parts.size(); ++i) {
                if (!ParseUnsigned(parts[i], 0xFFFFFFFFu, &v)) {
                    return fail(std::string(info ? "--info" : "--tag") +
                                " wants 32-bit words, not '" + parts[i] + "'");
                }
                (info ? o->info : o->tag)[i] = static_cast<uint32_t>(v);
            }
            break;
        }
        case kCardId:
            if (!ParseUnsigned(arg, 63, &v)) {
                return fail("--card-id wants a number from 0 to 63, not '" + arg + "'");
            }
            o->cardId = static_cast<int>(v);
            break;
        case kSerial: {
            // Example: 0xCA5D:1 gives serialHigh 0xCA5D and serialLow 1; a third colon-separated
            // part is refused.
            std::vector<std::string> parts = Split(arg, ':');
            uint64_t hi = 0;
            uint64_t lo = 0;
            if (parts.size() != 2 || !ParseUnsigned(parts[0], 0xFFFFFFFFu, &hi) ||
                !ParseUnsigned(parts[1], 0xFFFFFFFFu, &lo)) {
                return fail("--serial wants two 32-bit halves HI:LO, not '" + arg + "'");
            }
            o->serialHigh = static_cast<uint32_t>(hi);
            o->serialLow = static_cast<uint32_t>(lo);
            break;
        }
        case kDate: {
            uint64_t digits = 0;
            if (arg.size() != 8 || !ParseUnsigned(arg, 99999999, &digits, 10)) {
                return fail("--date wants YYYYMMDD, not '" + arg + "'");
            }
            // Only month and day are range-checked; the year may be any four digits. Example:
            // 20240101 gives month 20240101 / 100 % 100 = 1 and day 20240101 % 100 = 1.
            const uint64_t month = digits / 100 % 100;
            const uint64_t day = digits % 100;
            if (month < 1 || month > 12 || day < 1 || day > 31) {
                return fail("--date wants a valid YYYYMMDD, not '" + arg + "'");
            }
            // The card keeps the date as its decimal digits read in hexadecimal.
            ParseUnsigned(arg, 0xFFFFFFFFu, &v, 16);
            o->date = static_cast<uint32_t>(v);
            break;
        }
        case kVersion:
        case kType:
            if (!ParseUnsigned(arg, 0xFFFF, &v)) {
                return fail(std::string(c == kVersion ? "--version" : "--type") +
                            " wants a number from 0 to 65535, not '" + arg + "'");
            }
            (c == kVersion ? o->version : o->type) = static_cast<uint16_t>(v);
            break;
        case kPtyDir:
            if (arg.empty()) {
                return fail("--pty-dir wants a directory");
            }
            o->ptyDir = arg;
            break;
        case kReadyFile:
            if (arg.empty()) {
                return fail("--ready-file wants a path");
            }
            o->readyFile = arg;
            break;
        case kUartBuffer:
            // 1 << 24 is 16777216, the upper bound named in the message.
            if (!ParseUnsigned(arg, 1u << 24, &v) || v == 0) {
                return fail("--uart-buffer wants a byte count from 1 to 16777216, not '" + arg +
                            "'");
            }
            o->uartBuffer = static_cast<size_t>(v);
            break;
        case kLoseReplies:
            if (!ParseUnsigned(arg, 1000, &v) || v < 2) {
                return fail("--lose-replies wants a number from 2 to 1000, not '" + arg + "'");
            }
            o->loseReplies = static_cast<int>(v);
            break;
        case 'v':
            o->verbose = true;
            break;
        case 'h':
            // Help ends parsing at once, before the interface check, so -h works on its own.
            return ParseStatus::kHelp;
        case ':':
            // argv[optind - 1] is the word getopt_long has just consumed.
            return fail(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return fail(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves operands after the options, so any word left here is refused.
    if (optind < argc) {
        return fail(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (o->interface.empty()) {
        return fail("the interface is required: -i IFACE");
    }
    // Checked after the loop so --card-id and --cards may come in either order. Example: --card-id
    // 60 with --cards 5 needs IDs 60..64, and 60 + 5 - 1 = 64 is refused; --cards 4 passes with
    // 63.
    if (o->cardId + o->cards - 1 > 63) {
        return fail("card IDs from " + std::to_string(o->cardId) + " for " +
                    std::to_string(o->cards) + " cards go beyond 63");
    }
    // Derived last because the default depends on the interface name.
    if (o->ptyDir.empty()) {
        o->ptyDir = DefaultPtyDir(o->interface);
    }
    return ParseStatus::kRun;
}

} // namespace cardsim
