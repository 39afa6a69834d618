// SPDX-License-Identifier: MIT
#include "daemon.h"

#include "linnet_calls.h"
#include "process.h"

#include <linnet.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace ttyd {

namespace {

constexpr int kMaxPorts = 1 << 16;
constexpr int kSendChunk = 1024; // the most one Send takes
constexpr int kReadsPerWakeup = 64;
constexpr uint32_t kMaxBaud = 128000;
constexpr int kRs485Mode = 1;
constexpr int kRs232Mode = 0;
// The low byte of a port's send status: the last PortSend went to the line
// whole, or part of it found the card's transmit buffer full.
constexpr uint32_t kSendStatusSent = 4;
constexpr uint32_t kSendStatusLost = 6;
// The frame's way to the card and a card that starts its line late (cardsim
// on a loaded machine: several milliseconds) add to the line time the
// daemon counts; a setting waits this much longer, so it never catches the
// last bytes before it still in the card.
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr auto kResend = std::chrono::milliseconds(2);
// What a port takes in at most when a change comes while its line is busy:
// more than a pty holds.
constexpr size_t kDrainLimit = 64 * 1024;
const char* const kLockName = "linnet-ttyd.lock";
const char* const kPidName = "linnet-ttyd.pid";
// epoll keys: the loop's own descriptors, then the ports by position.
constexpr uint64_t kSignalKey = 0, kTimerKey = 1, kWakeKey = 2, kPaceKey = 3, kFirstPortKey = 16;
const char* const kStatusName = "status";

// Indexed by global port number; read by the library's receive threads. A
// port, once published, lives until the process ends, so a callback that
// is still running never sees it freed.
std::array<std::atomic<Port*>, kMaxPorts> g_slots{};
int g_wakeFd = -1;
// Ports whose pty was full, for the loop to watch for room. Taken after a
// port's own lock, never before it.
// Never destroyed: a receive thread may still run while the process exits.
std::mutex g_needRoomMu;
auto* const g_needRoom = new std::vector<Port*>;
// Bytes in every port's buffer together, and their bound.
std::atomic<size_t> g_buffered{0};
std::atomic<size_t> g_bufferTotal{SIZE_MAX};

// Takes what still waits in the kernel for the program, through the
// daemon's own end of the line: it is older than anything in the buffer,
// so it goes first when the buffer drops its oldest. Returns the count.
size_t DrainKernel(Port& p) {
    size_t n = 0;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t r = read(p.pty.Slave(), buf, sizeof buf);
        if (r <= 0) {
            return n;
        }
        n += static_cast<size_t>(r);
    }
}

// Keeps a port's buffer within both bounds; its oldest bytes go first.
void Bound(Port& p, const uint8_t* data, size_t count) {
    const size_t before = p.pending.Size();
    size_t dropped = p.pending.Push(data, count);
    const size_t after = p.pending.Size();
    g_buffered += after;
    g_buffered -= before;
    const size_t total = g_buffered.load();
    if (total > g_bufferTotal.load()) {
        const size_t over = std::min(total - g_bufferTotal.load(), p.pending.Size());
        p.pending.Consume(over);
        g_buffered -= over;
        dropped += over;
    }
    if (dropped > 0) {
        dropped += DrainKernel(p);
    }
    p.dropped += dropped;
}

void OnPortData(uint32_t slot, const uint8_t* data, int32_t count) {
    if (slot >= static_cast<uint32_t>(kMaxPorts) || count <= 0) {
        return;
    }
    Port* p = g_slots[slot].load(std::memory_order_acquire);
    if (p == nullptr) {
        return;
    }
    p->toProgram.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(p->mu);
    size_t done = 0;
    if (p->pending.Empty()) {
        const ssize_t n = write(p->pty.Master(), data, static_cast<size_t>(count));
        done = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (done < static_cast<size_t>(count)) {
        Bound(*p, data + done, static_cast<size_t>(count) - done);
        if (!p->waitingForRoom) {
            p->waitingForRoom = true;
            {
                std::lock_guard<std::mutex> queue(g_needRoomMu);
                g_needRoom->push_back(p);
            }
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t w = write(g_wakeFd, &one, sizeof one);
        }
    }
}

using procutil::Errno;

bool IsPortLinkName(const char* name) {
    if (std::strncmp(name, "port", 4) != 0 || name[4] == '\0') {
        return false;
    }
    for (const char* c = name + 4; *c; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// Removes the port links a daemon that did not end cleanly left behind: their
// ptys are gone and a new pty with the same number may belong to someone else.
void RemoveStaleLinks(int dirFd) {
    const int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    while (const dirent* e = readdir(d)) {
        Mac mac;
        if (e->d_type == DT_LNK && IsPortLinkName(e->d_name)) {
            unlinkat(dirFd, e->d_name, 0);
        } else if (e->d_type == DT_DIR && ParseMac(e->d_name, &mac)) {
            const int sub =
                openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                RemoveStaleLinks(sub);
                close(sub);
                unlinkat(dirFd, e->d_name, AT_REMOVEDIR); // only when empty
            }
        }
    }
    closedir(d);
}

// Writes a file that every user may read, through a private file renamed
// into place: readers never see half of it.
bool WriteFileAt(int dirFd, const char* name, const std::string& text) {
    const std::string tmp = std::string(".") + name + ".tmp";
    unlinkat(dirFd, tmp.c_str(), 0);
    const int fd =
        openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && fchmod(fd, 0644) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    ok = ok && renameat(dirFd, tmp.c_str(), dirFd, name) == 0;
    if (!ok) {
        const int saved = errno;
        unlinkat(dirFd, tmp.c_str(), 0);
        errno = saved;
    }
    return ok;
}

} // namespace

Daemon::Daemon(Options options, Settings settings)
    : m_options(std::move(options)), m_settings(std::move(settings)),
      m_intervalMs(m_options.intervalMs), m_verbose(m_options.verbose) {}

Daemon::~Daemon() {
    for (int fd : {m_lockFd, m_dirFd, m_signalFd, m_timerFd, m_paceFd, m_wakeFd, m_epollFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

namespace {

// One line on standard error (the journal, under systemd).
__attribute__((format(printf, 1, 0))) void LogLine(const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::fprintf(stderr, "linnet-ttyd: %s\n", line);
}

} // namespace

void Daemon::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLine(format, args);
    va_end(args);
}

void Daemon::Info(const char* format, ...) {
    if (!m_verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    LogLine(format, args);
    va_end(args);
}

bool Daemon::Start(std::string* why, int* status) {
    *status = 2;
    if (!m_settings.group.empty()) {
        const group* g = getgrnam(m_settings.group.c_str());
        if (g == nullptr) {
            *why = "unknown group '" + m_settings.group + "'";
            return false;
        }
        m_gid = static_cast<int>(g->gr_gid);
    }
    if (!TakeFolder(why)) {
        return false;
    }
    RemoveStaleLinks(m_dirFd);
    *status = 1;
    // The library's threads start with the signals blocked, so the loop
    // alone takes them.
    if (!BlockSignals(why) || !LoadLinnet(why) || !OpenLoop(why) || !StartTimers(why)) {
        return false;
    }
    g_bufferTotal = m_settings.bufferTotalBytes;
    Tick();
    WriteStatus(); // also tells that the daemon is up
    Notify(true);
    return true;
}

// The folder of links, and in it the lock that keeps one daemon per folder.
bool Daemon::TakeFolder(std::string* why) {
    if (!m_dir.Open(m_settings.dir, why)) {
        return false;
    }
    // Our own handle for the files beside the links (lock, status), held to
    // the same rules.
    m_dirFd = open(m_settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dirStat {};
    if (m_dirFd < 0 || fstat(m_dirFd, &dirStat) != 0 || dirStat.st_uid != geteuid() ||
        (dirStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "cannot use " + m_settings.dir;
        return false;
    }
    // The lock is the kernel's, so it goes with a daemon that dies, and only
    // this user may open it: a file anybody can open, anybody can lock to
    // keep the next daemon from starting.
    m_lockFd = openat(m_dirFd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        *why = Errno("cannot open " + InDir(kLockName));
        return false;
    }
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        const int pidFd = openat(m_dirFd, kPidName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (pidFd >= 0) {
            [[maybe_unused]] ssize_t n = read(pidFd, pid, sizeof pid - 1);
            close(pidFd);
        }
        pid[strcspn(pid, "\n")] = '\0';
        *why = m_settings.dir + " is in use by another linnet-ttyd" +
               (pid[0] != '\0' ? std::string(" (pid ") + pid + ")" : std::string());
        return false;
    }
    // A daemon that ended just now may have removed the file we locked.
    struct stat locked {
    }, named{};
    if (fstat(m_lockFd, &locked) != 0 ||
        fstatat(m_dirFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        locked.st_ino != named.st_ino || locked.st_dev != named.st_dev) {
        *why = m_settings.dir + " is in use by another linnet-ttyd";
        return false;
    }
    if ((locked.st_mode & 077) != 0 && fchmod(m_lockFd, 0600) != 0) {
        *why = Errno("cannot protect " + InDir(kLockName));
        return false;
    }
    // Who holds the folder, for everybody to read.
    if (!WriteFileAt(m_dirFd, kPidName, std::to_string(getpid()) + "\n")) {
        *why = Errno("cannot write " + InDir(kPidName));
        return false;
    }
    return true;
}

// Signals arrive through a descriptor of the loop.
bool Daemon::BlockSignals(std::string* why) {
    m_signalFd = procutil::OpenSignalFd({SIGINT, SIGTERM, SIGHUP}, why);
    return m_signalFd >= 0;
}

bool Daemon::OpenLoop(std::string* why) {
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_paceFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // epoll, so a wakeup costs the same with one port as with hundreds.
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_timerFd < 0 || m_paceFd < 0 || m_wakeFd < 0 || m_epollFd < 0 ||
        !Watch(m_signalFd, kSignalKey) || !Watch(m_timerFd, kTimerKey) ||
        !Watch(m_paceFd, kPaceKey) || !Watch(m_wakeFd, kWakeKey)) {
        *why = Errno("cannot set up the event loop");
        return false;
    }
    g_wakeFd = m_wakeFd;
    return true;
}

bool Daemon::StartTimers(std::string* why) {
    itimerspec period{};
    period.it_interval.tv_sec = m_intervalMs / 1000;
    period.it_interval.tv_nsec = (m_intervalMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (timerfd_settime(m_timerFd, 0, &period, nullptr) != 0) {
        *why = Errno("timerfd_settime");
        return false;
    }
    return true;
}

bool Daemon::Watch(int fd, uint64_t key, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    return epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &e) == 0 ||
           (errno == EEXIST && epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &e) == 0);
}

int Daemon::Run() {
    epoll_event events[64];
    while (!m_stop) {
        const int n = epoll_wait(m_epollFd, events, 64, -1);
        if (n < 0 && errno != EINTR) {
            Log("epoll_wait: %s", std::strerror(errno));
            return 1;
        }
        bool tick = false;
        for (int i = 0; i < n && !m_stop; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kSignalKey) {
                OnSignals();
            } else if (key == kTimerKey) {
                uint64_t expirations = 0;
                [[maybe_unused]] ssize_t r = read(m_timerFd, &expirations, sizeof expirations);
                tick = true;
            } else if (key == kPaceKey) {
                OnPaceTimer();
            } else if (key == kWakeKey) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t r = read(m_wakeFd, &count, sizeof count);
                WatchForRoom();
            } else if (key >= kFirstPortKey && key - kFirstPortKey < m_ports.size()) {
                Port& p = *m_ports[key - kFirstPortKey];
                if ((events[i].events & EPOLLOUT) != 0) {
                    WriteProgram(p);
                }
                if ((events[i].events & (EPOLLIN | EPOLLPRI)) != 0) {
                    ReadProgram(p);
                }
            }
        }
        if (m_stop) {
            break;
        }
        if (tick) {
            Tick();
        }
    }
    Notify(false);
    Cleanup();
    return 0;
}

void Daemon::OnSignals() {
    signalfd_siginfo si{};
    while (read(m_signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
            Reload();
        } else {
            Info("stopping on signal %u", si.ssi_signo);
            m_stop = true;
        }
    }
}

void Daemon::WatchForRoom() {
    std::vector<Port*> ports;
    {
        std::lock_guard<std::mutex> queue(g_needRoomMu);
        ports.swap(*g_needRoom);
    }
    for (Port* p : ports) {
        UpdateEvents(*p);
    }
}

// EPOLLPRI always (the program's setting changes), EPOLLIN while the port
// may read ahead of its line, EPOLLOUT while card data waits for room.
void Daemon::UpdateEvents(Port& p) {
    uint32_t events = EPOLLPRI;
    if (p.outgoing.Size() < m_settings.cardBufferBytes) {
        events |= EPOLLIN;
    }
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.waitingForRoom) {
            events |= EPOLLOUT;
        }
    }
    if (events != p.events && Watch(p.pty.Master(), p.key, events)) {
        p.events = events;
    }
}

void Daemon::Tick() {
    // The library walks its cards for each card asked about: a full look
    // once a second, and at once when the counts say a card came or went.
    const bool second = ++m_ticks * m_intervalMs >= 1000;
    const int cards = GetCardNum();
    const int ports = GetPortNum();
    if (second || cards != m_seenCards || ports != m_seenPorts) {
        m_seenCards = cards;
        m_seenPorts = ports;
        Discover();
    }
    if (!second) {
        return;
    }
    m_ticks = 0;
    // The pty reports every setting change, so only what waits is looked
    // at: a card's report of losses after the last sends, a setting the
    // card did not take, bytes for a card that came back.
    for (Port* p : m_ports) {
        if (p->toCard != p->toCardLooked || p->looksLeft > 0) {
            p->looksLeft = p->toCard != p->toCardLooked ? 2 : p->looksLeft - 1;
            p->toCardLooked = p->toCard;
            TakeSendStatus(*p);
        }
        if (p->applyPending) {
            ApplyLine(*p);
        }
        if (!p->outgoing.Empty() || !p->changes.empty()) {
            Pump(*p);
        }
    }
    WriteStatus();
}

void Daemon::Discover() {
    std::vector<bool> seen(m_cards.size(), false);
    bool changed = false;
    const int cards = GetCardNum();
    for (int k = 0; k < cards; ++k) {
        const int count = GetPortNum4Card(k);
        const int first = GetPort4Card(k, 0);
        if (count <= 0 || first < 0) {
            continue; // went offline while we asked
        }
        auto it = std::find_if(m_cards.begin(), m_cards.end(),
                               [&](const Card& c) { return c.firstPort == first; });
        if (it == m_cards.end()) {
            AddCard(first, count);
            seen.push_back(true);
            changed = true;
            continue;
        }
        seen[static_cast<size_t>(it - m_cards.begin())] = true;
        LearnMac(*it);
        if (!it->online) {
            it->online = true;
            Log("card at port%d is back online", first);
            CardOnline(*it);
            changed = true;
        }
    }
    for (size_t i = 0; i < m_cards.size(); ++i) {
        if (!seen[i] && m_cards[i].online) {
            m_cards[i].online = false;
            Log("card at port%d went offline; its ptys stay", m_cards[i].firstPort);
            changed = true;
        }
    }
    if (changed) {
        ++m_statusEpoch;
        WriteStatus();
        Notify(true);
    }
}

void Daemon::AddCard(int firstPort, int count) {
    if (firstPort + count > kMaxPorts) {
        Log("card at port%d: port numbers above %d are not published", firstPort, kMaxPorts - 1);
        count = std::max(0, kMaxPorts - firstPort);
    }
    Card c;
    c.firstPort = firstPort;
    c.portCount = count;
    c.online = true;
    m_cards.push_back(std::move(c));
    const size_t cardIndex = m_cards.size() - 1;
    for (int i = 0; i < count; ++i) {
        AddPort(cardIndex, firstPort + i, i);
    }
    Log("card with %d ports online at port%d", count, firstPort);
    CardOnline(m_cards[cardIndex]);
    LearnMac(m_cards[cardIndex]);
}

bool Daemon::AddPort(size_t cardIndex, int global, int index) {
    auto port = std::make_unique<Port>(m_settings.bufferBytes, SIZE_MAX / 2); // reads are bounded
    Port* p = port.get();
    p->global = global;
    p->index = index;
    p->card = cardIndex;
    p->link = "port" + std::to_string(global);
    std::string why;
    if (!OpenPortPty(&p->pty, p->applied, m_gid, &why) ||
        !m_dir.Publish(p->link, p->pty.SlavePath(), &why)) {
        Log("port%d not published: %s", global, why.c_str());
        return false;
    }
    p->queued = p->wanted = p->applied;
    p->key = kFirstPortKey + m_ports.size();
    p->events = EPOLLIN | EPOLLPRI;
    if (!Watch(p->pty.Master(), p->key, p->events)) {
        Log("port%d not watched: %s", global, std::strerror(errno));
        m_dir.Withdraw(p->link, p->pty.SlavePath());
        return false;
    }
    g_slots[static_cast<size_t>(global)].store(p, std::memory_order_release);
    // A port, once published, lives until the process ends.
    m_ports.push_back(port.release());
    SetCallback(global, OnPortData, static_cast<uint32_t>(global));
    Info("port%d: %s/%s -> %s", global, m_settings.dir.c_str(), p->link.c_str(),
         p->pty.SlavePath().c_str());
    return true;
}

void Daemon::CardOnline(Card& c) {
    // A card that was away may have restarted: give it the last settings it
    // took and its mode again.
    for (Port* p : m_ports) {
        if (p->card != static_cast<size_t>(&c - m_cards.data())) {
            continue;
        }
        const Line& l = p->applied;
        SetPort(p->global, static_cast<int32_t>(l.baud), l.parity, 8, l.stopBits);
        if (p->mode == kRs485Mode) {
            p->mode = -1;
        }
        ApplyMode(*p);
    }
}

// The library knows the MAC of every card it registered.
void Daemon::LearnMac(Card& c) {
    Mac mac{};
    if (c.macKnown || LinnetGetCardMac(c.firstPort, mac.data()) != LINNET_OK) {
        return;
    }
    c.macKnown = true;
    c.mac = mac;
    ++m_statusEpoch;
    PublishMacLinks(c);
}

void Daemon::PublishMacLinks(Card& c) {
    const std::string name = MacText(c.mac);
    c.dir = std::make_unique<linkdir::LinkDir>();
    std::string why;
    if (!c.dir->Open(m_settings.dir + "/" + name, &why)) {
        Log("card %s: %s", name.c_str(), why.c_str());
        c.dir.reset();
        return;
    }
    const size_t cardIndex = static_cast<size_t>(&c - m_cards.data());
    for (Port* p : m_ports) {
        if (p->card != cardIndex) {
            continue;
        }
        const std::string link = "port" + std::to_string(p->index);
        if (c.dir->Publish(link, p->pty.SlavePath(), &why)) {
            p->macLink = link;
            Info("port%d: %s/%s", p->global, c.dir->Path().c_str(), link.c_str());
        } else {
            Log("port%d: %s", p->global, why.c_str());
        }
        ApplyMode(*p); // a MAC may name it for RS-485
    }
    WriteStatus();
}

// The program's setting as the card should take it: the pty's, with the
// port's fixed parity over it.
Line Daemon::ReadLine(const Port& p) const {
    Line l = p.queued;
    if (!ptyline::GetLine(p.pty.Master(), &l)) {
        return p.queued;
    }
    const Card& c = m_cards[p.card];
    for (const auto& [which, parity] : m_settings.parity) {
        if (which.Matches(p.global, c.macKnown ? &c.mac : nullptr, p.index)) {
            l.parity = parity; // the last match wins
        }
    }
    return l;
}

// A setting seen now holds from the next byte the daemon reads: every byte
// read so far goes out under the one before.
void Daemon::NoteLine(Port& p) {
    KeepReporting(p.pty);
    const Line l = ReadLine(p);
    if (l == p.queued) {
        return;
    }
    p.queued = l;
    p.changes.push_back({p.fromProgram, l});
}

void Daemon::ApplyLine(Port& p) {
    const Line& l = p.wanted;
    if (l.baud == 0 || l == p.applied) {
        p.applyPending = false; // B0 only hangs up; nothing for the card
        return;
    }
    if (!m_cards[p.card].online) {
        return; // given when the card is back
    }
    const bool cardTakes = l.dataBits == 8 && l.baud <= kMaxBaud;
    const int32_t r =
        cardTakes ? SetPort(p.global, static_cast<int32_t>(l.baud), l.parity, 8, l.stopBits) : 3;
    if (r == 0) {
        p.applied = l;
        ++m_statusEpoch;
        p.applyPending = false;
        p.refusedLogged = false;
        Info("port%d: %s", p.global, LineText(l).c_str());
    } else if (r == 3) {
        p.applyPending = false;
        if (!p.refusedLogged) {
            p.refusedLogged = true;
            Log("port%d: the card cannot take %s; it keeps %s", p.global, LineText(l).c_str(),
                LineText(p.applied).c_str());
        }
    }
    // 1 (offline) or 5 (not sent): tried again on the next sweep.
}

bool Daemon::WantsRs485(const Port& p) const {
    const Card& c = m_cards[p.card];
    return std::any_of(m_settings.rs485.begin(), m_settings.rs485.end(), [&](const PortSpec& s) {
        return s.Matches(p.global, c.macKnown ? &c.mac : nullptr, p.index);
    });
}

void Daemon::ApplyMode(Port& p) {
    if (!m_cards[p.card].online) {
        return;
    }
    const bool rs485 = WantsRs485(p);
    int mode = -1;
    if (rs485 && p.mode != kRs485Mode) {
        mode = kRs485Mode;
    } else if (!rs485 && p.mode == kRs485Mode) {
        mode = kRs232Mode;
    }
    if (mode >= 0 && SetMode(p.global, mode) == 0) {
        p.mode = mode;
        ++m_statusEpoch;
        Info("port%d: %s", p.global, mode == kRs485Mode ? "RS-485" : "RS-232");
    }
}

// Reads what the program wrote, no further ahead of the card's line than
// the card holds; the rest stays in the pty, which holds the writer back.
void Daemon::ReadProgram(Port& p) {
    uint8_t buf[kSendChunk + 1];
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        const size_t ahead = p.outgoing.Size();
        const size_t room =
            ahead < m_settings.cardBufferBytes ? m_settings.cardBufferBytes - ahead : 0;
        // One byte at least: in packet mode a setting change comes as a
        // status byte, whatever the room.
        const ssize_t n = read(p.pty.Master(), buf, 1 + std::min<size_t>(room, kSendChunk));
        if (n <= 0) {
            break;
        }
        if (buf[0] != TIOCPKT_DATA) {
            OnPacketStatus(p, buf[0]);
            continue;
        }
        if (n == 1) {
            break; // no room: the data waits in the pty
        }
        p.outgoing.Push(buf + 1, static_cast<size_t>(n - 1));
        p.fromProgram += static_cast<uint64_t>(n - 1);
    }
    Pump(p);
}

// A setting change. A pty cannot hold a program's tcsetattr back until
// its bytes are sent, and the report of the change is read before the bytes
// still in the pty. When the daemon had stopped reading because the line was
// busy, the pty holds what the program wrote before it changed the setting
// (it could not change it while its write was held): those bytes are taken
// in now and go out under the setting in force. Otherwise the daemon kept
// the pty empty, and what is there came after the change.
void Daemon::OnPacketStatus(Port& p, uint8_t status) {
    if ((status & TIOCPKT_IOCTL) == 0) {
        return;
    }
    KeepReporting(p.pty);
    if (ReadLine(p) == p.queued) {
        return; // the same setting again, or our own report switched back on
    }
    const bool held = (p.events & EPOLLIN) == 0;
    uint8_t buf[kSendChunk + 1];
    while (held && p.outgoing.Size() + kSendChunk <= kDrainLimit) {
        const ssize_t n = read(p.pty.Master(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        if (buf[0] != TIOCPKT_DATA) {
            continue; // another change: the one noted below covers it
        }
        p.outgoing.Push(buf + 1, static_cast<size_t>(n - 1));
        p.fromProgram += static_cast<uint64_t>(n - 1);
    }
    NoteLine(p);
}

// Hands the card what its line can take: never more than the card holds
// ahead of its line, and a new setting only once the line has had the
// time to send every byte before it.
void Daemon::Pump(Port& p) {
    const bool online = m_cards[p.card].online;
    for (;;) {
        const auto now = Clock::now();
        if (!p.changes.empty() && p.changes.front().at == p.handedOn) {
            const auto due = p.lineFreeAt + kSettle;
            if (online && now < due) {
                Schedule(p, due);
                break;
            }
            TakeSendStatus(p);
            p.wanted = p.changes.front().line;
            p.changes.pop_front();
            p.applyPending = true;
            ApplyLine(p);
            continue;
        }
        size_t avail = p.outgoing.Size();
        if (!p.changes.empty()) {
            avail = std::min<size_t>(avail, p.changes.front().at - p.handedOn);
        }
        if (avail == 0) {
            break;
        }
        const auto charTime = CharTime(p.applied);
        size_t n = std::min<size_t>(avail, kSendChunk);
        if (online) {
            const auto busy = std::max(p.lineFreeAt, now) - now;
            const auto queued = static_cast<size_t>(busy / charTime);
            // A quarter of the card's buffer stays free for what the
            // estimate cannot see: the frame's way to the card, a card
            // that starts its line late.
            const size_t hold = m_settings.cardBufferBytes * 3 / 4;
            const size_t room = queued < hold ? hold - queued : 0;
            // Whole pieces, not a byte at a time, unless the program wrote
            // less.
            const size_t least = std::min<size_t>(avail, std::max<size_t>(hold / 4, 1));
            if (room < least) {
                Schedule(p, p.lineFreeAt - charTime * static_cast<int64_t>(hold - least));
                break;
            }
            n = std::min(n, room);
        }
        TakeSendStatus(p);
        const int32_t r = Send(p.global, p.outgoing.Data(), static_cast<int32_t>(n));
        if (r == 0) {
            p.toCard += n;
            p.lineFreeAt = std::max(p.lineFreeAt, now) + charTime * static_cast<int64_t>(n);
        } else if (r != 1) {
            // The frame was refused on its way out (the adapter's queue was
            // full, say): the bytes stay and go again shortly, as a UART
            // holds its writer rather than drop what it was given.
            if (p.failedWrites++ == 0) {
                Log("port%d: a frame to the card was refused; sending it again", p.global);
            }
            Schedule(p, now + kResend);
            break;
        } else {
            if (p.failedWrites++ == 0) {
                Log("port%d: %zu bytes not sent (card offline)", p.global, n);
            }
            p.failedBytes += n;
        }
        p.outgoing.Consume(n);
        p.handedOn += n;
    }
    UpdateEvents(p);
}

// The card reports, after each Send, the port's total of bytes its line
// could not take, in bits 8-31 of the send status (its low byte is 4 or
// 6). The library puts 4 there itself when it sends, so only a total that
// grew is news.
void Daemon::TakeSendStatus(Port& p) {
    const auto status = static_cast<uint32_t>(GetSendStatus(p.global));
    const uint32_t low = status & 0xFF;
    if (low != kSendStatusSent && low != kSendStatusLost) {
        return;
    }
    const uint64_t total = status >> 8;
    if (total > p.cardLostSeen) {
        if (p.cardLost == 0) {
            Log("port%d: the card reports bytes lost on its line", p.global);
        }
        p.cardLost += total - p.cardLostSeen;
        p.cardLostSeen = total;
    } else if (total < p.cardLostSeen && low == kSendStatusLost) {
        p.cardLost += total; // the card started counting again
        p.cardLostSeen = total;
    }
}

void Daemon::Schedule(Port& p, Clock::time_point when) {
    if (p.wakeAt != Clock::time_point{} && p.wakeAt <= when) {
        return;
    }
    p.wakeAt = when;
    m_wakes.emplace(when, &p);
    if (when < m_paceArmed) {
        ArmPaceTimer();
    }
}

void Daemon::ArmPaceTimer() {
    while (!m_wakes.empty() && m_wakes.top().second->wakeAt != m_wakes.top().first) {
        m_wakes.pop();
    }
    itimerspec at{};
    if (m_wakes.empty()) {
        m_paceArmed = Clock::time_point::max();
    } else {
        m_paceArmed = m_wakes.top().first;
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_paceArmed.time_since_epoch())
                .count();
        at.it_value.tv_sec = std::max<int64_t>(ns / 1000000000, 0);
        at.it_value.tv_nsec = ns % 1000000000;
        if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) {
            at.it_value.tv_nsec = 1; // zero would disarm it
        }
    }
    timerfd_settime(m_paceFd, TFD_TIMER_ABSTIME, &at, nullptr);
}

void Daemon::OnPaceTimer() {
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t r = read(m_paceFd, &expirations, sizeof expirations);
    const auto now = Clock::now();
    std::vector<Port*> due;
    while (!m_wakes.empty() && m_wakes.top().first <= now) {
        Port* p = m_wakes.top().second;
        if (p->wakeAt == m_wakes.top().first) {
            p->wakeAt = {};
            due.push_back(p);
        }
        m_wakes.pop();
    }
    for (Port* p : due) {
        Pump(*p);
    }
    ArmPaceTimer();
}

void Daemon::WriteProgram(Port& p) {
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        while (!p.pending.Empty()) {
            const ssize_t n = write(p.pty.Master(), p.pending.Data(), p.pending.Size());
            if (n <= 0) {
                return;
            }
            p.pending.Consume(static_cast<size_t>(n));
            g_buffered -= static_cast<size_t>(n);
        }
        p.waitingForRoom = false;
        drained = true;
    }
    // A callback that fills the pty again queues the port anew; the queue is
    // read after this, so its EPOLLOUT wins.
    if (drained) {
        UpdateEvents(p);
    }
}

void Daemon::Reload() {
    // The command line still goes over the file.
    Settings fresh;
    std::string why;
    if (!LoadSettings(m_options, &fresh, &why)) {
        Log("%s; keeping the settings in force", why.c_str());
        return;
    }
    if (fresh.dir != m_settings.dir || fresh.group != m_settings.group) {
        Log("a new dir or group takes effect when the daemon starts again");
    }
    m_settings.rs485 = fresh.rs485;
    m_settings.parity = fresh.parity;
    m_settings.bufferBytes = fresh.bufferBytes;
    m_settings.bufferTotalBytes = fresh.bufferTotalBytes;
    m_settings.cardBufferBytes = fresh.cardBufferBytes;
    g_bufferTotal = fresh.bufferTotalBytes;
    for (Port* p : m_ports) {
        {
            std::lock_guard<std::mutex> lock(p->mu);
            p->pending.SetCapacity(fresh.bufferBytes);
        }
        ApplyMode(*p);
    }
    Log("configuration read again");
}

void Daemon::WriteStatus() {
    // Idle ports change nothing: the file is written again only when a
    // count grew or the epoch moved (a state or a setting changed). Both
    // only grow, so their sum moves with any change.
    uint64_t sum = m_statusEpoch;
    for (const Port* p : m_ports) {
        std::lock_guard<std::mutex> lock(const_cast<Port*>(p)->mu);
        sum += p->fromProgram + p->toCard + p->cardLost + p->failedBytes + p->dropped +
               p->toProgram.load();
    }
    for (const Card& c : m_cards) {
        LinnetAdapterStats stats{};
        if (LinnetGetAdapterStats(c.firstPort, &stats) == LINNET_OK) {
            sum += stats.kernelDropped;
        }
    }
    if (sum == m_statusSum && !m_lastStatus.empty()) {
        return;
    }
    m_statusSum = sum;
    std::string text = "# port card/index state pty line mode from-program to-card card-lost "
                       "failed-writes failed-bytes from-card dropped capture-lost\n";
    // Frames the kernel dropped on each card's adapter: the card's data in
    // them never reached any port.
    std::vector<unsigned long long> captureLost(m_cards.size());
    for (size_t i = 0; i < m_cards.size(); ++i) {
        LinnetAdapterStats stats{};
        if (LinnetGetAdapterStats(m_cards[i].firstPort, &stats) == LINNET_OK) {
            captureLost[i] = stats.kernelDropped;
        }
    }
    for (const Port* p : m_ports) {
        const Card& c = m_cards[p->card];
        uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(const_cast<Port*>(p)->mu);
            dropped = p->dropped;
        }
        char line[400];
        std::snprintf(line, sizeof line,
                      "%s %s/port%d %s %s %s %s from-program=%llu to-card=%llu card-lost=%llu "
                      "failed-writes=%llu failed-bytes=%llu from-card=%llu dropped=%llu "
                      "capture-lost=%llu\n",
                      p->link.c_str(), c.macKnown ? MacText(c.mac).c_str() : "?", p->index,
                      c.online ? "online" : "offline", p->pty.SlavePath().c_str(),
                      LineText(p->applied).c_str(), p->mode == kRs485Mode ? "rs485" : "-",
                      static_cast<unsigned long long>(p->fromProgram),
                      static_cast<unsigned long long>(p->toCard),
                      static_cast<unsigned long long>(p->cardLost),
                      static_cast<unsigned long long>(p->failedWrites),
                      static_cast<unsigned long long>(p->failedBytes),
                      static_cast<unsigned long long>(p->toProgram.load()),
                      static_cast<unsigned long long>(dropped), captureLost[p->card]);
        text += line;
    }
    if (text == m_lastStatus) {
        return;
    }
    if (WriteFileAt(m_dirFd, kStatusName, text)) {
        m_lastStatus = text;
    } else {
        Log("%s", Errno("cannot write " + InDir(kStatusName)).c_str());
    }
}

// Tells systemd (when it started us with a notify socket) that the ports
// are published and how many; nothing otherwise.
void Daemon::Notify(bool ready) {
    if (!ready) {
        sd_notify(0, "STOPPING=1");
        return;
    }
    const size_t online = static_cast<size_t>(
        std::count_if(m_cards.begin(), m_cards.end(), [](const Card& c) { return c.online; }));
    char text[128];
    std::snprintf(text, sizeof text, "READY=1\nSTATUS=%zu ports published, %zu of %zu cards online",
                  m_ports.size(), online, m_cards.size());
    if (m_notified != text) {
        m_notified = text;
        sd_notify(0, text);
    }
}

void Daemon::Cleanup() {
    std::vector<std::vector<const Port*>> byCard(m_cards.size());
    for (const Port* p : m_ports) {
        SetCallback(p->global, nullptr, 0);
        byCard[p->card].push_back(p);
    }
    // Each removal waits for the file system (milliseconds for a folder
    // where /run is on a disk): the cards' links and folders go side by
    // side, so a stop stays within a second with hundreds of cards.
    auto withdraw = [this, &byCard](size_t first, size_t step) {
        for (size_t i = first; i < m_cards.size(); i += step) {
            Card& c = m_cards[i];
            for (const Port* p : byCard[i]) {
                m_dir.Withdraw(p->link, p->pty.SlavePath());
                if (c.dir && !p->macLink.empty()) {
                    c.dir->Withdraw(p->macLink, p->pty.SlavePath());
                }
            }
            if (c.dir) {
                c.dir->Close();
            }
        }
    };
    const size_t threads = std::min<size_t>(8, (m_cards.size() + 15) / 16);
    std::vector<std::thread> removers;
    for (size_t t = 1; t < threads; ++t) {
        removers.emplace_back(withdraw, t, threads);
    }
    withdraw(0, std::max<size_t>(threads, 1));
    for (std::thread& r : removers) {
        r.join();
    }
    unlinkat(m_dirFd, kStatusName, 0);
    unlinkat(m_dirFd, kPidName, 0);
    unlinkat(m_dirFd, kLockName, 0);
    close(m_lockFd);
    m_lockFd = -1;
    m_dir.Close();
}

} // namespace ttyd
