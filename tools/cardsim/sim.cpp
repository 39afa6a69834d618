/*
 * Runs the virtual cards in one process with a single poll loop. The loop serves two raw packet
 * sockets (one for the card link protocol, one for qorproto), a signalfd, a status timerfd and the
 * pty master of every UART. Start must succeed before Run: it blocks the handled signals, opens
 * the sockets and link directory, builds each Card with its ParamTable and UARTs, and writes the
 * ready file last. Link PortSend and qorproto UartSend queue bytes toward a pty, while bytes a
 * program writes to the pty go out as PortData and into the rx buffer that UartFetch drains. Run
 * returns once m_stop is set by a stop signal or a vanished interface.
 */
#include "sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cardsim {

namespace {

// Limit on bytes waiting for a pty master that would not take them. PortSend bytes beyond it are
// lost and counted, and a UartSend that would pass it is refused.
constexpr size_t kLineQueueLimit = 64 * 1024;
constexpr uint32_t kSendStatusSent = 4;    // last PortSend went out of the UART in full
constexpr uint32_t kSendStatusDropped = 6; // part of the last PortSend was lost: line full
const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// An all-zero or group source address cannot be answered directly, so such hosts are replaced by
// broadcast.
bool UsableHost(const Mac& m) {
    const bool zero = std::all_of(m.begin(), m.end(), [](uint8_t b) { return b == 0; });
    return !zero && (m[0] & 1) == 0;
}

// Taken at static initialisation, so log times count from program start.
const auto g_start = std::chrono::steady_clock::now();

} // namespace

Simulator::Simulator(Options options) : m_opt(std::move(options)) {}

Simulator::~Simulator() {
    Cleanup();
    for (int fd : {m_linkSock, m_qorSock, m_signalFd, m_timerFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void Simulator::Log(const char* format, ...) {
    // Silent unless --verbose. The flush keeps each line in order with other output even when
    // stdout is a pipe.
    if (!m_opt.verbose) {
        return;
    }
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::printf("%9.3f ", t);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

bool Simulator::Start(std::string* why) {
    // The signals are blocked before signalfd is created, so they queue on the descriptor instead
    // of taking their default action, which for each of these ends the process.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) {
        sigaddset(&set, s);
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *why = Errno("sigprocmask");
        return false;
    }
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    m_signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) {
        *why = Errno("signalfd");
        return false;
    }
    if (!OpenSockets(why) || !m_links.Open(m_opt.ptyDir, why)) {
        return false;
    }
    // Sized once here and not resized again before Cleanup, so the callbacks below can safely hold
    // an index into m_cards.
    m_cards.resize(static_cast<size_t>(m_opt.cards));
    for (int k = 0; k < m_opt.cards; ++k) {
        Card& c = m_cards[static_cast<size_t>(k)];
        c.index = k;
        c.mac = m_opt.MacOf(k);
        c.portCount = m_opt.PortsOf(k);
        Identity id;
        id.serial[0] = m_opt.serialHigh;
        // Each card gets its own serial number, serialLow + k, so with a low half of 1, card 2
        // reports 3.
        id.serial[1] = m_opt.serialLow + static_cast<uint32_t>(k);
        id.date = m_opt.date;
        id.version = m_opt.version;
        id.type = m_opt.type;
        // The card ID is cardId + k; ParseOptions has checked that the last one stays within 63.
        c.params = ParamTable(c.portCount, id, m_opt.cardId + k);
        const size_t ci = static_cast<size_t>(k);
        // The callbacks reach the UART through m_cards[ci] on each call, so they rely on uarts
        // holding an entry for every port index the table passes them.
        c.params.waiting = [this, ci](int uart) {
            return m_cards[ci].uarts[static_cast<size_t>(uart)]->rx.Size();
        };
        // Records the new settings on the Uart first, so CardStatus reports them even when the pty
        // refuses them; returns false only when ApplyLineSettings fails.
        c.params.apply = [this, ci](int uart, const LineSettings& s) {
            Uart& u = *m_cards[ci].uarts[static_cast<size_t>(uart)];
            u.settings.baud = s.baud;
            u.settings.stopBits = s.stopBits;
            u.settings.dataBits = s.dataBits;
            u.settings.parity = s.parity;
            std::string err;
            if (!ApplyLineSettings(u.pty.Master(), s, &err)) {
                Log("card%zu uart%d: settings not applied: %s", ci, uart, err.c_str());
                return false;
            }
            Log("card%zu uart%d: %u baud, %u data bits, parity %u, %u stop bits applied to %s", ci,
                uart, s.baud, s.dataBits, s.parity, s.stopBits, u.pty.SlavePath().c_str());
            return true;
        };
        for (int p = 0; p < c.portCount; ++p) {
            // A failure here returns with the earlier UARTs already pushed and published; the
            // destructor's Cleanup withdraws them.
            auto u = std::make_unique<Uart>(m_opt.uartBuffer);
            if (!u->pty.Open(why)) {
                return false;
            }
            u->linkName = "card" + std::to_string(k) + "-uart" + std::to_string(p);
            if (!m_links.Publish(u->linkName, u->pty.SlavePath(), why)) {
                return false;
            }
            // The pty's starting settings are staged in the parameter table, so parameter reads
            // match the line before any PortConfig arrives.
            LineSettings s;
            s.baud = u->settings.baud;
            s.stopBits = u->settings.stopBits;
            s.dataBits = u->settings.dataBits;
            s.parity = u->settings.parity;
            c.params.SetStaged(p, s);
            c.uarts.push_back(std::move(u));
        }
    }
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd < 0) {
        *why = Errno("timerfd_create");
        return false;
    }
    // The first expiry comes after one full period, then one every period; Run sends the first
    // status round itself. Example: 1500 ms gives 1 s and 500000000 ns.
    itimerspec period{};
    period.it_interval.tv_sec = m_opt.statusIntervalMs / 1000;
    period.it_interval.tv_nsec = (m_opt.statusIntervalMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (timerfd_settime(m_timerFd, 0, &period, nullptr) != 0) {
        *why = Errno("timerfd_settime");
        return false;
    }
    // Written last, so its presence means every link is published and both sockets are open.
    if (!m_opt.readyFile.empty() && !WriteReadyFile(why)) {
        return false;
    }
    for (const Card& c : m_cards) {
        Log("card%d: MAC %s, %d UARTs, card ID %d", c.index, link::MacText(c.mac).c_str(),
            c.portCount, c.params.IdInForce());
        for (const auto& u : c.uarts) {
            Log("card%d: %s/%s -> %s", c.index, m_opt.ptyDir.c_str(), u->linkName.c_str(),
                u->pty.SlavePath().c_str());
        }
    }
    return true;
}

bool Simulator::OpenSockets(std::string* why) {
    // A zero index means the interface name is unknown.
    m_ifIndex = static_cast<int>(if_nametoindex(m_opt.interface.c_str()));
    if (m_ifIndex == 0) {
        *why = "no network interface '" + m_opt.interface + "'";
        return false;
    }
    // One socket per EtherType. Passing the type to both socket and bind makes the kernel deliver
    // only frames of that type arriving on this interface.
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
    }
    return true;
}

bool Simulator::WriteReadyFile(std::string* why) {
    const std::string& path = m_opt.readyFile;
    // A per-process temporary name followed by rename means a reader sees either no file or the
    // whole file.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    // Removes a leftover with the same name, which O_EXCL would otherwise refuse; O_NOFOLLOW
    // refuses a symbolic link at that name.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = Errno("cannot write " + tmp);
        return false;
    }
    // One key=value per line, then one line per card such as card0=02:ca:dd:15:00:00 ports=6 id=0.
    std::string text = "pid=" + std::to_string(getpid()) + "\ninterface=" + m_opt.interface +
                       "\npty_dir=" + m_opt.ptyDir + "\n";
    for (const Card& c : m_cards) {
        text += "card" + std::to_string(c.index) + "=" + link::MacText(c.mac) +
                " ports=" + std::to_string(c.portCount) +
                " id=" + std::to_string(c.params.IdInForce()) + "\n";
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = Errno("cannot write " + path);
        unlink(tmp.c_str());
        return false;
    }
    // Lets Cleanup remove the file only when this run wrote it.
    m_readyWritten = true;
    return true;
}

// Resets its flag and clears m_cards, so the destructor's call after Run finds nothing left to
// withdraw.
void Simulator::Cleanup() {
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

bool Simulator::Transmit(int fd, const std::vector<uint8_t>& frame) {
    // A short send counts as a failure just like an error. Only a vanished interface stops the
    // loop, with exit status 1; other failures are logged and the frame is lost.
    if (send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
        if (errno == ENXIO || errno == ENODEV) {
            // The interface was removed: nothing more can be served.
            std::fprintf(stderr, "cardsim: interface %s is gone\n", m_opt.interface.c_str());
            m_stop = true;
            m_exitStatus = 1;
        }
        Log("send failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Nothing is sent while silent. Each card broadcasts one CardStatus with its own sequence counter,
// which also numbers its PortData and SendStatusList frames.
void Simulator::SendAllStatus() {
    if (m_silent) {
        return;
    }
    for (Card& c : m_cards) {
        link::CardStatus s;
        s.portCount = c.portCount;
        std::copy(std::begin(m_opt.info), std::end(m_opt.info), s.info);
        std::copy(std::begin(m_opt.tag), std::end(m_opt.tag), s.tag);
        // Only the card's own ports are filled; the others keep the CardStatus defaults.
        for (int p = 0; p < c.portCount; ++p) {
            s.ports[p] = c.uarts[static_cast<size_t>(p)]->settings;
            s.sendStatus[p] = c.uarts[static_cast<size_t>(p)]->sendStatus;
        }
        Transmit(m_linkSock, link::BuildCardStatus(kBroadcast, c.mac, c.sequence++, s));
        Log("card%d -> CardStatus ports=%d info=%u,%u,%u tag=%u,%u", c.index, c.portCount,
            s.info[0], s.info[1], s.info[2], s.tag[0], s.tag[1]);
    }
}

void Simulator::OnSignal() {
    signalfd_siginfo si{};
    // Reads until the non-blocking descriptor is empty, so several queued signals are all handled
    // in one call.
    while (read(m_signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        switch (si.ssi_signo) {
        case SIGUSR1:
            m_silent = true;
            Log("silent: no frames sent, no requests answered");
            break;
        case SIGUSR2:
            // Acts only when silent, so a repeated SIGUSR2 sends no extra round; resuming sends
            // status at once instead of waiting for the timer.
            if (m_silent) {
                m_silent = false;
                Log("speaking again");
                SendAllStatus();
            }
            break;
        case SIGHUP:
            PowerCycle();
            break;
        // Of the signals routed here, only SIGINT and SIGTERM are left.
        default:
            Log("stopping on signal %u", si.ssi_signo);
            m_stop = true;
            break;
        }
    }
}

void Simulator::PowerCycle() {
    for (Card& c : m_cards) {
        c.params.PowerCycle();
        // Cached replies are dropped, so a request repeated after the power cycle is carried out
        // anew instead of being answered from before it. Bytes queued toward the ptys are kept.
        c.replies.Clear();
        for (auto& u : c.uarts) {
            u->rx.Clear();
        }
        Log("card%d: power cycle, card ID %d in force, UART buffers emptied", c.index,
            c.params.IdInForce());
    }
}

void Simulator::ReadSocket(int fd) {
    uint8_t frame[65536];
    // At most 64 frames per wake-up, so a flooded socket cannot hold off the other descriptors;
    // poll reports the remaining frames on the next pass.
    for (int i = 0; i < 64; ++i) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return;
        }
        // The socket also sees the frames this process sends; skipping them keeps a card from
        // answering its own output.
        if (from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        if (fd == m_linkSock) {
            OnLinkFrame(frame, static_cast<size_t>(n));
        } else {
            OnQorFrame(frame, static_cast<size_t>(n));
        }
    }
}

void Simulator::OnLinkFrame(const uint8_t* bytes, size_t length) {
    if (m_silent) {
        return;
    }
    link::Frame f;
    // Parsed before the card is looked up, because even a failed parse keeps the records taken so
    // far. The card is chosen by the raw destination bytes, so drops are logged only for frames
    // addressed to one of our cards.
    const link::ParseResult r = link::ParseFrame(bytes, length, &f);
    auto card = std::find_if(m_cards.begin(), m_cards.end(), [&](const Card& c) {
        return length >= 6 && std::equal(c.mac.begin(), c.mac.end(), bytes);
    });
    if (card == m_cards.end()) {
        return; // for another card
    }
    if (r != link::ParseResult::kOk) {
        Log("card%d <- frame dropped: %s (%zu records taken)", card->index,
            link::ParseResultName(r), f.records.size());
    }
    if (f.records.empty()) {
        return;
    }
    // The last frame that carried records decides where PortData and SendStatusList go.
    card->host = UsableHost(f.src) ? f.src : kBroadcast;
    for (const link::Record& rec : f.records) {
        HandleLinkRecord(*card, f, rec);
    }
}

void Simulator::HandleLinkRecord(Card& card, const link::Frame& f, const link::Record& r) {
    const int k = card.index;
    // Ports count from 0, so a port equal to portCount is already refused.
    auto badPort = [&](uint32_t port) {
        if (port < static_cast<uint32_t>(card.portCount)) {
            return false;
        }
        Log("card%d <- %s for port %u ignored: the card has %d", k, link::RecordName(r.code), port,
            card.portCount);
        return true;
    };
    switch (r.code) {
    case link::kStatusAck:
        Log("card%d <- StatusAck seq=%u from %s", k, f.sequence, link::MacText(f.src).c_str());
        return;
    case link::kPortConfig: {
        link::PortConfigCmd c{};
        if (!link::DecodePortConfig(r, &c)) {
            Log("card%d <- PortConfig too short (%zu bytes)", k, r.length);
            return;
        }
        Log("card%d <- PortConfig port=%u baud=%u stop=%u data=%u parity=%u", k, c.port, c.baud,
            c.stopBits, c.dataBits, c.parity);
        if (badPort(c.port)) {
            return;
        }
        // Accepts stop bits 1 or 2, parity 0 to 2, data bits 5 to 8 and any nonzero baud; anything
        // else changes nothing.
        if (c.baud == 0 || (c.stopBits != 1 && c.stopBits != 2) || c.parity > 2 || c.dataBits < 5 ||
            c.dataBits > 8) {
            Log("card%d: PortConfig values refused", k);
            return;
        }
        LineSettings s;
        s.baud = c.baud;
        s.stopBits = c.stopBits;
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        // Staged first, then applied to the pty. A failed apply is logged by the callback and its
        // result is not checked here, so the staged value stays.
        card.params.SetStaged(c.port, s);
        card.params.apply(c.port, s);
        return;
    }
    case link::kPortInterval:
    case link::kPortMode: {
        link::PortWordCmd c{};
        if (!link::DecodePortWord(r, &c)) {
            Log("card%d <- %s too short (%zu bytes)", k, link::RecordName(r.code), r.length);
            return;
        }
        const bool interval = r.code == link::kPortInterval;
        Log("card%d <- %s port=%u %s=%u", k, link::RecordName(r.code), c.port,
            interval ? "interval" : "mode", c.value);
        if (badPort(c.port)) {
            return;
        }
        // The value is only stored; interval is part of the settings that CardStatus reports.
        Uart& u = *card.uarts[c.port];
        (interval ? u.settings.interval : u.mode) = c.value;
        return;
    }
    case link::kPortSend: {
        link::PortSendCmd c{};
        if (!link::DecodePortSend(r, &c)) {
            Log("card%d <- PortSend inconsistent (%zu bytes)", k, r.length);
            return;
        }
        Log("card%d <- PortSend port=%u n=%zu: %s", k, c.port, c.count,
            link::HexText(c.bytes, c.count).c_str());
        if (badPort(c.port)) {
            return;
        }
        Uart& u = *card.uarts[c.port];
        // Loss is detected by the drop counter changing, so the status reflects only this
        // PortSend: any byte lost gives kSendStatusDropped.
        const uint64_t before = u.txDropped;
        QueueToLine(card, c.port, c.bytes, c.count);
        u.sendStatus = u.txDropped == before ? kSendStatusSent : kSendStatusDropped;
        // One entry for this PortSend, sent to the host last seen, even when part of the data was
        // lost.
        Transmit(m_linkSock, link::BuildSendStatusList(card.host, card.mac, card.sequence++,
                                                       {{c.port, u.sendStatus}}));
        Log("card%d -> SendStatusList port=%u status=%u", k, c.port, u.sendStatus);
        return;
    }
    case link::kCardStatus:
    case link::kPortData:
    case link::kSendStatusList:
        Log("card%d <- %s from a host ignored", k, link::RecordName(r.code));
        return;
    default:
        Log("card%d <- raw record code=%u length=%zu: %s", k, r.code, r.length,
            link::HexText(r.data, r.length).c_str());
        return;
    }
}

void Simulator::QueueToLine(Card& card, int port, const uint8_t* p, size_t n) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    // A direct write is tried only when nothing is queued, since otherwise new bytes would
    // overtake queued ones. Whatever a partial or refused write leaves goes to the queue.
    if (u.tx.empty() && n > 0) {
        ssize_t w = write(u.pty.Master(), p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    // The min keeps room at zero instead of wrapping. Example: with 65000 bytes queued and 1000
    // unwritten, room is 65536 - 65000 = 536, so 536 are kept and 464 lost.
    const size_t room = kLineQueueLimit - std::min(kLineQueueLimit, u.tx.size());
    const size_t kept = std::min(room, n);
    u.tx.insert(u.tx.end(), p, p + kept);
    if (kept < n) {
        u.txDropped += n - kept;
        Log("card%d uart%d: line output full, %zu bytes lost (%llu in all)", card.index, port,
            n - kept, static_cast<unsigned long long>(u.txDropped));
    }
}

void Simulator::FlushUart(Card& card, int port) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    uint8_t chunk[4096];
    while (!u.tx.empty()) {
        // Copied to a plain array so write gets one contiguous block of at most 4096 bytes.
        const size_t n = std::min(sizeof chunk, u.tx.size());
        std::copy(u.tx.begin(), u.tx.begin() + static_cast<std::ptrdiff_t>(n), chunk);
        ssize_t w = write(u.pty.Master(), chunk, n);
        // Stops when the pty takes nothing more; Run asks for POLLOUT again while bytes remain
        // queued.
        if (w <= 0) {
            return;
        }
        // Only the bytes the pty accepted are removed, so a short write sends the rest on a later
        // pass.
        u.tx.erase(u.tx.begin(), u.tx.begin() + w);
    }
}

void Simulator::ReadUart(Card& card, int port) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    // One read of at most kMaxPortBytes, the most a PortData record carries, so BuildPortData cuts
    // nothing off.
    uint8_t buf[link::kMaxPortBytes];
    ssize_t n = read(u.pty.Master(), buf, sizeof buf);
    if (n <= 0) {
        return;
    }
    const size_t count = static_cast<size_t>(n);
    const uint64_t droppedBefore = u.rx.Dropped();
    // The same bytes go to rx for UartFetch, subject to its capacity, and out as PortData below.
    u.rx.Push(buf, count);
    // Logged only when the drop counter first leaves zero; later drops are just counted.
    if (u.rx.Dropped() != droppedBefore && droppedBefore == 0) {
        Log("card%d uart%d: receive buffer full (%zu bytes), newer bytes dropped and counted",
            card.index, port, u.rx.Capacity());
    }
    // Broadcast until a host has spoken: a host that already knew this card
    // (cardsim restarted within its watchdog time) sends no acknowledgement.
    if (!m_silent) {
        Transmit(m_linkSock, link::BuildPortData(card.host, card.mac, card.sequence++,
                                                 static_cast<uint16_t>(port), buf, count));
        Log("card%d -> PortData port=%d n=%zu: %s", card.index, port, count,
            link::HexText(buf, count).c_str());
    }
}

void Simulator::SendReply(const std::vector<uint8_t>& reply) {
    // Counts replies only while losing is on. With N = 3, replies 3, 6, 9 and so on are dropped.
    // The caller stores every reply in the cache either way, so a repeated request still gets it.
    if (m_opt.loseReplies > 0 && ++m_replies % static_cast<uint64_t>(m_opt.loseReplies) == 0) {
        Log("reply lost on purpose (--lose-replies)");
        return;
    }
    Transmit(m_qorSock, reply);
}

void Simulator::OnQorFrame(const uint8_t* bytes, size_t length) {
    if (m_silent) {
        return;
    }
    qorproto::Frame f;
    // Replies and unparsable frames are ignored, and a broadcast is answered only for Identify.
    if (!qorproto::ParseFrame(bytes, length, &f) || (f.header.op & qorproto::kReplyBit) != 0) {
        return;
    }
    const bool broadcast = f.dst == qorproto::kBroadcast;
    if (broadcast && f.header.op != qorproto::kIdentify) {
        return;
    }
    // One time for the whole frame, used both to look up and to store the cached reply.
    const auto now = ReplyCache::Clock::now();
    for (Card& c : m_cards) {
        // On a broadcast, every card whose card ID in force matches answers, each from its own
        // MAC.
        if ((!broadcast && f.dst != c.mac) || c.params.IdInForce() != f.header.cardId) {
            continue;
        }
        // The cache key skips the two MAC addresses and covers the rest of the header and the
        // payload, so a resent request with the same sequence and content matches. A hit resends
        // the stored reply without carrying the request out again, so writes and UART transfers
        // happen once.
        const uint8_t* request = bytes + 12;
        const size_t requestSize = qorproto::kHeaderSize - 12 + f.length;
        if (const std::vector<uint8_t>* again = c.replies.Find(f.src, request, requestSize, now)) {
            Log("card%d <- %s seq=%u repeated: same reply again", c.index,
                qorproto::OpName(f.header.op), f.header.sequence);
            SendReply(*again);
            continue;
        }
        std::vector<uint8_t> payload;
        uint8_t status = qorproto::kOk;
        const uint8_t* p = f.payload;
        switch (f.header.op) {
        case qorproto::kIdentify:
            // Payload: the UART count and a zero byte.
            payload = {static_cast<uint8_t>(c.portCount), 0};
            Log("card%d <- Identify id=%u from %s", c.index, f.header.cardId,
                link::MacText(f.src).c_str());
            break;
        case qorproto::kReadParams:
        case qorproto::kWriteParams: {
            const bool write = f.header.op == qorproto::kWriteParams;
            const size_t size = write ? qorproto::kParamRecordSize : qorproto::kParamQuerySize;
            // The payload must be a whole number of queries (read) or records (write), from 1 to
            // kMaxParamsPerFrame; otherwise the reply is kMalformed with an empty payload.
            const size_t count = f.length / size;
            if (f.length % size != 0 || count == 0 || count > qorproto::kMaxParamsPerFrame) {
                status = qorproto::kMalformed;
                break;
            }
            std::vector<qorproto::ParamRecord> records(count);
            for (size_t i = 0; i < count; ++i) {
                if (write) {
                    records[i] = qorproto::GetParam(p + size * i);
                } else {
                    // A read query carries only address, index and word count; the table fills in
                    // the data.
                    records[i].address = Load16(p + size * i);
                    records[i].index = Load16(p + size * i + 2);
                    records[i].wordCount = Load16(p + size * i + 4);
                }
            }
            status = write ? c.params.Write(records) : c.params.Read(records);
            std::string text;
            for (const auto& r : records) {
                // For the log only: word 1 is the low half, and word 2, when present, the high
                // half.
                const uint32_t v =
                    r.data[0] | (r.wordCount >= 2 ? static_cast<uint32_t>(r.data[1]) << 16 : 0u);
                text += " " + std::to_string(r.address) + "[" + std::to_string(r.index) +
                        "]=" + std::to_string(v);
            }
            Log("card%d <- %s seq=%u%s: %s", c.index, qorproto::OpName(f.header.op),
                f.header.sequence, text.c_str(), qorproto::StatusName(status));
            // Only a successful read returns records; writes and failures reply with the status
            // alone.
            if (!write && status == qorproto::kOk) {
                payload.resize(count * qorproto::kParamRecordSize);
                for (size_t i = 0; i < count; ++i) {
                    qorproto::PutParam(&payload[i * qorproto::kParamRecordSize], records[i]);
                }
            }
            break;
        }
        case qorproto::kUartSend: {
            // The payload is the UART number, one byte not read here, then up to kMaxUartChunk
            // data bytes.
            if (f.length < 2 || f.length - 2 > qorproto::kMaxUartChunk) {
                status = qorproto::kMalformed;
                break;
            }
            const int uart = p[0];
            const size_t n = f.length - 2;
            if (uart >= c.portCount) {
                status = qorproto::kNoSuchUart;
            } else if (Uart& u = *c.uarts[static_cast<size_t>(uart)];
                       u.tx.size() + n > kLineQueueLimit) {
                status = qorproto::kUartBusy; // all or nothing: the caller learns of it
            } else {
                // The check above left room for all n bytes, so QueueToLine drops none of them.
                QueueToLine(c, uart, p + 2, n);
            }
            Log("card%d <- UartSend seq=%u uart=%d n=%zu: %s", c.index, f.header.sequence, uart, n,
                qorproto::StatusName(status));
            break;
        }
        case qorproto::kUartFetch: {
            if (f.length < 4) {
                status = qorproto::kMalformed;
                break;
            }
            const int uart = p[0];
            // The requested maximum at payload bytes 2..3 is capped at kMaxUartChunk; byte 1 is
            // not read.
            const size_t max = std::min<size_t>(Load16(p + 2), qorproto::kMaxUartChunk);
            if (uart >= c.portCount) {
                status = qorproto::kNoSuchUart;
                break;
            }
            // Pop removes the bytes, so if the reply is lost they come back only when the same
            // request is answered from the cache.
            std::vector<uint8_t> got = c.uarts[static_cast<size_t>(uart)]->rx.Pop(max);
            payload = {static_cast<uint8_t>(uart), 0};
            payload.insert(payload.end(), got.begin(), got.end());
            Log("card%d <- UartFetch seq=%u uart=%d max=%zu: %zu bytes", c.index, f.header.sequence,
                uart, max, got.size());
            break;
        }
        default:
            status = qorproto::kUnknownOp;
            Log("card%d <- unknown request 0x%02x", c.index, f.header.op);
            break;
        }
        // The reply starts as a copy of the request header, so the sequence and other fields echo
        // the request; only op, status and cardId change.
        qorproto::Header h = f.header;
        h.op = static_cast<uint8_t>(f.header.op | qorproto::kReplyBit);
        h.status = status;
        h.cardId = static_cast<uint8_t>(c.params.IdInForce());
        std::vector<uint8_t> reply =
            qorproto::BuildFrame(f.src, c.mac, h, payload.data(), payload.size());
        SendReply(reply);
        c.replies.Store(f.src, request, requestSize, std::move(reply), now);
    }
}

int Simulator::Run() {
    // One status round at once, since the timer's first expiry comes a full period later.
    SendAllStatus();
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> lines; // poll slot -> (card, port)
    while (!m_stop) {
        // Rebuilt every pass because POLLOUT is wanted only for UARTs with queued output.
        fds.clear();
        lines.clear();
        for (int fd : {m_signalFd, m_timerFd, m_linkSock, m_qorSock}) {
            fds.push_back({fd, POLLIN, 0});
        }
        for (size_t k = 0; k < m_cards.size(); ++k) {
            for (size_t p = 0; p < m_cards[k].uarts.size(); ++p) {
                const Uart& u = *m_cards[k].uarts[p];
                fds.push_back(
                    {u.pty.Master(), static_cast<short>(POLLIN | (u.tx.empty() ? 0 : POLLOUT)), 0});
                lines.emplace_back(k, static_cast<int>(p));
            }
        }
        // No timeout: the timerfd wakes the loop for status rounds.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "cardsim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents != 0) {
            OnSignal();
        }
        if (fds[1].revents != 0) {
            uint64_t ticks = 0;
            // The count is read only to rearm the descriptor, so missed periods give one status
            // round, not several.
            if (read(m_timerFd, &ticks, sizeof ticks) > 0) {
                SendAllStatus();
            }
        }
        if (fds[2].revents != 0) {
            ReadSocket(m_linkSock);
        }
        if (fds[3].revents != 0) {
            ReadSocket(m_qorSock);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            const short ev = fds[4 + i].revents;
            Card& c = m_cards[lines[i].first];
            if ((ev & POLLOUT) != 0) {
                FlushUart(c, lines[i].second);
            }
            if ((ev & POLLIN) != 0) {
                ReadUart(c, lines[i].second);
            }
        }
    }
    // Cleanup runs here on the normal path; the destructor's second call then has nothing left to
    // do.
    Cleanup();
    return m_exitStatus;
}

} // namespace cardsim
