// SPDX-License-Identifier: MIT
// Start-up, publication of the UARTs' links and the ready file, and the
// clean-up at exit.
#include "sim.h"

#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace cardsim {

namespace {

using ptylink::Errno;

// Set during static initialisation, so log stamps count seconds from program start; 1.25 s prints
// as "    1.250000 ".
const auto g_start = std::chrono::steady_clock::now();

// Room for a few thousand full frames.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

// A UART's settings as CardStatus reports them, and back.
Line LineOf(const link::PortSettings& p) {
    // A parity code that ParityOfCode does not recognise falls back to Parity::None.
    return Line{p.baud, serialline::ParityOfCode(p.parity).value_or(Parity::None), p.dataBits,
                p.stopBits};
}

// Converts a Line back into the status record's form, the reverse of LineOf.
void Report(const Line& l, link::PortSettings* p) {
    p->baud = l.baud;
    p->stopBits = static_cast<uint16_t>(l.stopBits);
    p->dataBits = static_cast<uint16_t>(l.dataBits);
    p->parity = static_cast<uint16_t>(serialline::CodeOf(l.parity));
}

} // namespace

Simulator::Simulator(Options options) : m_opt(std::move(options)) {}

// Cleanup runs first, while the cards and links still exist. Negative descriptors were never
// opened and are skipped.
Simulator::~Simulator() {
    Cleanup();
    for (int fd : {m_linkSock, m_qorSock, m_signalFd, m_timerFd, m_lineTimerFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// While a frame is being handled, its arrival time is used, so logs and rate changes it causes
// carry that time rather than the moment the loop got to it.
TxLine::Clock::time_point Simulator::FrameTime() const {
    return m_frameArrival.value_or(TxLine::Clock::now());
}

void Simulator::LogLine(TxLine::Clock::time_point t, const char* format, va_list args) {
    if (!m_opt.verbose) {
        return;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f ",
                  std::chrono::duration<double>(t - g_start).count());
    ptylink::LogLine(stdout, stamp, format, args);
}

void Simulator::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLine(FrameTime(), format, args);
    va_end(args);
}

void Simulator::LogAt(TxLine::Clock::time_point t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLine(t, format, args);
    va_end(args);
}

// The first failing step sets *why and returns false. The ready file is written only after every
// card's links are published and the status timer runs. A partial start is undone by Cleanup in
// the destructor.
bool Simulator::Start(std::string* why) {
    if (!CatchSignals(why) || !OpenSockets(why) || !m_links.Open(m_opt.ptyDir, why)) {
        return false;
    }
    // Sized once before setup; the callbacks find their card by position in this vector.
    m_cards.resize(static_cast<size_t>(m_opt.cards));
    for (int k = 0; k < m_opt.cards; ++k) {
        if (!SetUpCard(k, why)) {
            return false;
        }
    }
    if (!StartStatusTimer(why) || (!m_opt.readyFile.empty() && !WriteReadyFile(why))) {
        return false;
    }
    LogLayout();
    return true;
}

bool Simulator::CatchSignals(std::string* why) {
    m_signalFd = ptylink::OpenSignalFd({SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}, why);
    return m_signalFd >= 0;
}

bool Simulator::OpenSockets(std::string* why) {
    // if_nametoindex returns 0 for a name with no interface.
    m_ifIndex = static_cast<int>(if_nametoindex(m_opt.interface.c_str()));
    if (m_ifIndex == 0) {
        *why = "no network interface '" + m_opt.interface + "'";
        return false;
    }
    for (auto [fd, type] : {std::pair<int*, uint16_t>{&m_linkSock, link::kEtherType},
                            std::pair<int*, uint16_t>{&m_qorSock, qorproto::kEtherType}}) {
        *fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(type));
        if (*fd < 0) {
            *why = Errno("packet socket (needs CAP_NET_RAW)");
            return false;
        }
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(type);
        addr.sll_ifindex = m_ifIndex;
        if (bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            *why = Errno("bind to " + m_opt.interface);
            return false;
        }
        // Frames go to the virtual cards' MACs, which the interface does not own.
        // The membership ends with the socket, so nothing lingers after exit.
        packet_mreq mr{};
        mr.mr_ifindex = m_ifIndex;
        mr.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(*fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
            *why = Errno("promiscuous mode on " + m_opt.interface);
            return false;
        }
        int one = 1;
        // Older kernels lack it; outgoing frames are also skipped by type below.
        setsockopt(*fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        // A host's burst must wait in the socket while the loop is busy, not
        // be dropped: past the system's limit when the right allows it.
        int size = kSocketBuffer;
        // SO_RCVBUFFORCE needs CAP_NET_ADMIN. Without it, SO_RCVBUF is still capped by the system
        // limit.
        if (setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        // Each frame's arrival, for a frame read late (FrameTime).
        setsockopt(*fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    // Only the link socket's size is read and logged; Linux reports twice the requested size.
    int granted = 0;
    socklen_t len = sizeof granted;
    getsockopt(m_linkSock, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    Log("receive buffer of each packet socket: %d bytes", granted);
    return true;
}

// The counts are summed into totals because each read of the statistics resets the kernel's
// counts.
void Simulator::CountSocketDrops() {
    for (auto [fd, total, name] : {std::tuple{m_linkSock, &m_linkDrops, "card link"},
                                   std::tuple{m_qorSock, &m_qorDrops, "stand-in"}}) {
        tpacket_stats stats{};
        socklen_t len = sizeof stats;
        // The kernel's counts start again from zero after each read.
        if (fd < 0 || getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0 ||
            stats.tp_drops == 0) {
            continue;
        }
        *total += stats.tp_drops;
        Log("%s socket: %u frames dropped by the kernel, the socket was full (%llu in all)", name,
            stats.tp_drops, static_cast<unsigned long long>(*total));
    }
}

// Totals go to stderr when anything was lost; otherwise they appear on stdout only in verbose
// mode.
void Simulator::ReportLosses() {
    CountSocketDrops();
    const bool lost = m_linkDrops != 0 || m_qorDrops != 0;
    if (lost || m_opt.verbose) {
        std::fprintf(lost ? stderr : stdout,
                     "cardsim: frames dropped by the kernel: %llu on the card link socket, %llu on "
                     "the stand-in's\n",
                     static_cast<unsigned long long>(m_linkDrops),
                     static_cast<unsigned long long>(m_qorDrops));
    }
    // Per-UART transmit totals, printed under the same rule: bytes lost to a full transmit buffer
    // go to stderr.
    for (const Card& c : m_cards) {
        for (size_t p = 0; p < c.uarts.size(); ++p) {
            const TxLine& tx = c.uarts[p]->tx;
            if (tx.Dropped() != 0 || m_opt.verbose) {
                std::fprintf(tx.Dropped() != 0 ? stderr : stdout,
                             "cardsim: card%d uart%zu: %llu bytes sent, %llu lost (transmit buffer "
                             "full), %zu still waiting\n",
                             c.index, p, static_cast<unsigned long long>(tx.SentTotal()),
                             static_cast<unsigned long long>(tx.Dropped()), tx.Waiting());
            }
        }
    }
    // Flushed so the summary is out before the process exits.
    std::fflush(stdout);
}

// Card k takes its MAC and port count from the options. Its serial low word and card ID increase
// by k, so with the defaults card 2 gets serial low 3 and ID cardId + 2.
bool Simulator::SetUpCard(int k, std::string* why) {
    Card& c = m_cards[static_cast<size_t>(k)];
    c.index = k;
    c.mac = m_opt.MacOf(k);
    c.portCount = m_opt.PortsOf(k);
    Identity id;
    id.serial[0] = m_opt.serialHigh;
    id.serial[1] = m_opt.serialLow + static_cast<uint32_t>(k);
    id.date = m_opt.date;
    id.version = m_opt.cardVersion;
    id.type = m_opt.type;
    c.params = ParamTable(c.portCount, id, m_opt.cardId + k);
    // By index: the callbacks outlive any reference taken now.
    const size_t ci = static_cast<size_t>(k);
    // The card is looked up again on each call, through the captured index.
    c.params.waiting = [this, ci](int uart) {
        return m_cards[ci].uarts[static_cast<size_t>(uart)]->rx.Size();
    };
    c.params.apply = [this, ci](int uart, const Line& s) {
        return PutOnLine(m_cards[ci], uart, s);
    };
    for (int p = 0; p < c.portCount; ++p) {
        // Each UART's pty is published under a name like card0-uart1.
        auto u = std::make_unique<Uart>(m_opt.uartBuffer, m_opt.txBuffer, m_opt.lineTiming);
        if (!OpenLine(u->pty, why)) {
            return false;
        }
        u->linkName = "card" + std::to_string(k) + "-uart" + std::to_string(p);
        if (!m_links.Publish(u->linkName, u->pty.SlavePath(), why)) {
            return false;
        }
        // The staged settings and transmit pacing both start from the UART's current port
        // settings, so they agree before any apply.
        const Line line = LineOf(u->settings);
        u->tx.SetRate(line.baud, serialline::BitsPerChar(line), TxLine::Clock::now());
        c.params.SetStaged(p, line);
        c.uarts.push_back(std::move(u));
    }
    return true;
}

// Bytes due under the old settings are served first, then the rate changes. The status record is
// updated before the pty, so it shows the new settings even when SetLine fails.
bool Simulator::PutOnLine(Card& card, int port, const Line& s) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    // What the line sent until the command came went out under the old
    // settings; what still waits goes out under the new ones.
    const auto at = FrameTime();
    ServeLine(card, port, at);
    u.tx.SetRate(s.baud, serialline::BitsPerChar(s), at);
    Report(s, &u.settings);
    std::string err;
    if (!ptylink::SetLine(u.pty.Master(), s, &err)) {
        Log("card%d uart%d: settings not applied: %s", card.index, port, err.c_str());
        return false;
    }
    Log("card%d uart%d: %u baud, %d data bits, parity %u, %d stop bits applied to %s (%zu bytes "
        "waiting)",
        card.index, port, s.baud, s.dataBits, serialline::CodeOf(s.parity), s.stopBits,
        u.pty.SlavePath().c_str(), u.tx.Waiting());
    return true;
}

// Both timers are created here, but only the status timer is started.
bool Simulator::StartStatusTimer(std::string* why) {
    m_timerFd = ptylink::OpenTimer();
    m_lineTimerFd = ptylink::OpenTimer();
    if (m_timerFd < 0 || m_lineTimerFd < 0) {
        *why = Errno("timerfd_create");
        return false;
    }
    return ptylink::StartPeriodicTimer(m_timerFd, std::chrono::milliseconds(m_opt.statusIntervalMs),
                                       why);
}

// The file holds key=value lines and one line per card, such as "card0=<MAC> ports=6 id=0", with
// the ID in force.
bool Simulator::WriteReadyFile(std::string* why) {
    std::string text = "pid=" + std::to_string(getpid()) + "\ninterface=" + m_opt.interface +
                       "\npty_dir=" + m_opt.ptyDir + "\n";
    for (const Card& c : m_cards) {
        text += "card" + std::to_string(c.index) + "=" + link::MacText(c.mac) +
                " ports=" + std::to_string(c.portCount) +
                " id=" + std::to_string(c.params.IdInForce()) + "\n";
    }
    if (!ptylink::ReplaceFile(AT_FDCWD, m_opt.readyFile, text, 0644)) {
        *why = Errno("cannot write " + m_opt.readyFile);
        return false;
    }
    // This flag tells Cleanup to remove the file.
    m_readyWritten = true;
    return true;
}

void Simulator::LogLayout() {
    for (const Card& c : m_cards) {
        Log("card%d: MAC %s, %d UARTs, card ID %d", c.index, link::MacText(c.mac).c_str(),
            c.portCount, c.params.IdInForce());
        for (const auto& u : c.uarts) {
            Log("card%d: %s/%s -> %s", c.index, m_opt.ptyDir.c_str(), u->linkName.c_str(),
                u->pty.SlavePath().c_str());
        }
    }
}

// A second call, as from the destructor after an earlier Cleanup, finds the cards cleared and the
// flag reset. It therefore reports and unlinks nothing, and only closes the links again.
void Simulator::Cleanup() {
    if (!m_cards.empty()) {
        ReportLosses();
    }
    if (m_readyWritten) {
        unlink(m_opt.readyFile.c_str());
        m_readyWritten = false;
    }
    for (Card& c : m_cards) {
        for (auto& u : c.uarts) {
            m_links.Withdraw(u->linkName, u->pty.SlavePath());
        }
    }
    m_links.Close();
    m_cards.clear();
}

} // namespace cardsim
