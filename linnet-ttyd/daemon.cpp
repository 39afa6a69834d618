// SPDX-License-Identifier: MIT
#include "daemon.h"

#include "linnet_calls.h"
#include "process.h"

#include <linnet.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace ttyd {

namespace {

// A card announces itself twice a second (and at least every two seconds,
// or the library takes it for offline): the cards heard within this time
// after the library is loaded are those that were there at the start.
constexpr auto kFirstAnnouncement = std::chrono::milliseconds(1000);
// The longest a stop waits for the programs' last bytes to leave the lines:
// a full pty (20 KiB) and the card's buffer at 19200 take 11 s. Below the
// unit's TimeoutStopSec (20 s).
constexpr auto kStopBound = std::chrono::seconds(12);
const char* const kLockName = "linnet-ttyd.lock";
const char* const kPidName = "linnet-ttyd.pid";
// epoll keys: the loop's own descriptors, then the ports by position.
constexpr uint64_t kSignalKey = 0, kTimerKey = 1, kWakeKey = 2, kPaceKey = 3, kFirstPortKey = 16;
const char* const kStatusName = "status";

using ptylink::Errno;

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

} // namespace

Daemon::Daemon(Options options, Settings settings)
    : m_options(std::move(options)), m_settings(std::move(settings)),
      m_intervalMs(m_options.intervalMs), m_log(m_options.verbose),
      m_toCard(m_settings, m_cards, m_log, [this](Port& p) { UpdateEvents(p); }),
      m_toProgram(ToProgram::Get()) {}

Daemon::~Daemon() {
    for (int fd : {m_lockFd, m_dirFd, m_signalFd, m_timerFd, m_wakeFd, m_epollFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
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
    m_readyAt = Clock::now() + kFirstAnnouncement;
    m_toProgram.SetTotalBound(m_settings.bufferTotalBytes);
    Tick();
    WriteStatus(); // also tells that the daemon is up
    Notify(false);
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
    if (!ptylink::ReplaceFile(m_dirFd, kPidName, std::to_string(getpid()) + "\n", 0644)) {
        *why = Errno("cannot write " + InDir(kPidName));
        return false;
    }
    return true;
}

// Signals arrive through a descriptor of the loop.
bool Daemon::BlockSignals(std::string* why) {
    m_signalFd = ptylink::OpenSignalFd({SIGINT, SIGTERM, SIGHUP}, why);
    return m_signalFd >= 0;
}

bool Daemon::OpenLoop(std::string* why) {
    m_timerFd = ptylink::OpenTimer();
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // epoll, so a wakeup costs the same with one port as with hundreds.
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_timerFd < 0 || m_wakeFd < 0 || m_epollFd < 0 || !m_toCard.Open(why) ||
        !Watch(m_signalFd, kSignalKey) || !Watch(m_timerFd, kTimerKey) ||
        !Watch(m_toCard.PaceFd(), kPaceKey) || !Watch(m_wakeFd, kWakeKey)) {
        *why = Errno("cannot set up the event loop");
        return false;
    }
    m_toProgram.SetWakeFd(m_wakeFd);
    return true;
}

bool Daemon::StartTimers(std::string* why) {
    return ptylink::StartPeriodicTimer(m_timerFd, std::chrono::milliseconds(m_intervalMs), why);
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
            m_log.Log("epoll_wait: %s", std::strerror(errno));
            return 1;
        }
        bool tick = false;
        for (int i = 0; i < n && !m_stop; ++i) {
            tick = Dispatch(events[i]) || tick;
        }
        if (m_stop) {
            break;
        }
        if (tick) {
            Tick();
        }
    }
    sd_notify(0, "STOPPING=1");
    Withdraw();
    Finish();
    Cleanup();
    m_log.Log("stopped on signal %u: %zu ports withdrawn", m_stopSignal, m_ports.size());
    return 0;
}

// What the programs wrote before the stop, the daemon had taken from them:
// it goes to the cards at their lines' pace before the daemon ends, within
// kStopBound (the unit's TimeoutStopSec leaves room above it). A second
// SIGTERM or SIGINT ends the wait at once.
void Daemon::Finish() {
    const auto start = Clock::now();
    std::vector<uint64_t> failedBefore;
    size_t taken = 0;
    for (Port* p : m_ports) {
        failedBefore.push_back(p->toCard.failedBytes);
        const size_t before = m_toCard.Left(*p);
        m_toCard.Stop(*p);
        taken += m_toCard.Left(*p) - std::min(before, m_toCard.Left(*p));
    }
    auto done = [this] {
        const auto now = Clock::now();
        return std::all_of(m_ports.begin(), m_ports.end(),
                           [&](const Port* p) { return m_toCard.Done(*p, now); });
    };
    epoll_event events[64];
    // The looks stop; the pace timer, the ptys' reports and signals go on.
    while (!m_stopAgain && !done() && Clock::now() < start + kStopBound) {
        const int n = epoll_wait(m_epollFd, events, 64, 10);
        for (int i = 0; i < n; ++i) {
            Dispatch(events[i]);
        }
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    for (size_t i = 0; i < m_ports.size(); ++i) {
        const Port& p = *m_ports[i];
        const uint64_t offline = p.toCard.failedBytes - failedBefore[i];
        if (offline > 0) {
            m_log.Log("port%d: %llu bytes the program wrote were dropped at the stop: the card "
                      "is offline",
                      p.global, static_cast<unsigned long long>(offline));
        }
        if (const size_t left = m_toCard.Left(p); left > 0) {
            m_log.Log("port%d: %zu bytes the program wrote were dropped at the stop: %s", p.global,
                      left,
                      !m_cards[p.card].online ? "its card is away"
                      : m_stopAgain           ? "stopped again before they were sent"
                                              : "the line needs longer than the stop may take");
        }
    }
    if (taken > 0) {
        m_log.Info("%zu bytes the programs wrote before the stop sent in %lld ms", taken,
                   static_cast<long long>(took));
    }
}

// One event of the loop; true when the looks' timer fired.
bool Daemon::Dispatch(const epoll_event& event) {
    const uint64_t key = event.data.u64;
    if (key == kSignalKey) {
        OnSignals();
    } else if (key == kTimerKey) {
        uint64_t expirations = 0;
        [[maybe_unused]] ssize_t r = read(m_timerFd, &expirations, sizeof expirations);
        return true;
    } else if (key == kPaceKey) {
        m_toCard.OnPaceTimer();
    } else if (key == kWakeKey) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(m_wakeFd, &count, sizeof count);
        WatchForRoom();
    } else if (key >= kFirstPortKey && key - kFirstPortKey < m_ports.size()) {
        Port& p = *m_ports[key - kFirstPortKey];
        // The pty's reports first: a flush of the program's input makes
        // room, and what the daemon holds must not go there.
        if ((event.events & (EPOLLIN | EPOLLPRI)) != 0 || (p.events & EPOLLIN) == 0) {
            m_toCard.ReadProgram(p);
        }
        if ((event.events & EPOLLOUT) != 0) {
            WriteProgram(p);
        }
    }
    return false;
}

void Daemon::OnSignals() {
    signalfd_siginfo si{};
    while (read(m_signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
            Reload();
        } else {
            m_log.Info("stopping on signal %u", si.ssi_signo);
            m_stopAgain = m_stop;
            m_stopSignal = si.ssi_signo;
            m_stop = true;
        }
    }
}

void Daemon::WatchForRoom() {
    for (Port* p : m_toProgram.TakeWaitingForRoom()) {
        UpdateEvents(*p);
    }
}

// EPOLLPRI always (the program's setting changes), EPOLLIN while the port
// may read ahead of its line, EPOLLOUT while card data waits for room.
void Daemon::UpdateEvents(Port& p) {
    uint32_t events = EPOLLPRI;
    {
        std::lock_guard<std::mutex> lock(p.toProgram.mu);
        if (p.toProgram.waitingForRoom) {
            events |= EPOLLOUT;
        }
    }
    if (m_toCard.WantsInput(p)) {
        events |= EPOLLIN;
    } else if ((events & EPOLLOUT) == 0) {
        // The pty wakes its reader for the program's output stopped or
        // started (XOFF, XON) as for input, not as for a status: edge-
        // triggered, that still wakes the loop, and bytes left in the pty
        // do not. With EPOLLOUT, those wakeups look for the status.
        events |= EPOLLIN | EPOLLET;
    }
    if (events != p.events && Watch(p.pty.Master(), p.key, events)) {
        p.events = events;
    }
}

void Daemon::Tick() {
    // The library walks its cards for each card asked about: a full look
    // once a second, and at once when the counts say a card came or went.
    const bool second = ++m_ticks * m_intervalMs >= 1000;
    const auto lookedAt = Clock::now();
    const int cards = GetCardNum();
    // Every card still online, as far as the daemon knows of them: a card
    // found away later was heard until about now.
    if (cards ==
        std::count_if(m_cards.begin(), m_cards.end(), [](const Card& c) { return c.online; })) {
        m_toCard.AllOnlineAt(lookedAt);
    }
    const int ports = GetPortNum();
    const bool ready = !m_readySent && Clock::now() >= m_readyAt;
    // Before the cards: an adapter that came is named before its cards.
    WatchAdapters(ready);
    if (second || ready || cards != m_seenCards || ports != m_seenPorts) {
        m_seenCards = cards;
        m_seenPorts = ports;
        Discover();
    }
    if (!m_waiting.empty()) {
        PublishWaiting();
    }
    DropPastHold();
    if (ready) {
        Notify(true);
    }
    if (!second) {
        return;
    }
    m_ticks = 0;
    // The pty reports every setting change, so only what waits is looked
    // at.
    for (Port* p : m_ports) {
        m_toCard.Look(*p);
    }
    WriteStatus();
}

// The adapters the library watches, said once at start (in the line that
// says the daemon is ready) and then as each comes, goes or comes back: a
// card on an adapter that went is away until the adapter is back.
void Daemon::WatchAdapters(bool start) {
    if (!start && !m_readySent) {
        return;
    }
    const int count = LinnetGetAdapterCount();
    std::vector<Adapter> now;
    for (int i = 0; i < count; ++i) {
        LinnetAdapterInfo info{};
        // Interfaces only: libpcap also lists capture devices such as
        // "any" or "nflog", which hold no card and are never opened; their
        // places stay empty. One that was opened and is gone now is said.
        if (LinnetGetAdapterInfo(i, &info) != LINNET_OK ||
            (info.openCount == 0 &&
             if_nametoindex(std::string(info.name, strnlen(info.name, sizeof info.name)).c_str()) ==
                 0)) {
            now.push_back({});
            continue;
        }
        Adapter a;
        a.name.assign(info.name, strnlen(info.name, sizeof info.name));
        std::copy(std::begin(info.mac), std::end(info.mac), a.mac.begin());
        a.open = info.open != 0;
        a.openCount = info.openCount;
        now.push_back(std::move(a));
    }
    auto text = [](const Adapter& a) { return a.name + " (" + MacText(a.mac) + ")"; };
    if (start) {
        std::string list;
        size_t listed = 0;
        for (const Adapter& a : now) {
            if (!a.name.empty()) {
                list += (list.empty() ? "" : ", ") + text(a) + (a.open ? "" : " not open");
                ++listed;
            }
        }
        // Said in the one line that says the daemon is ready.
        m_watching =
            "watching " + std::to_string(listed) + " adapters" + (list.empty() ? "" : ": ") + list;
    } else {
        for (size_t i = 0; i < now.size(); ++i) {
            const Adapter& a = now[i];
            if (a.name.empty()) {
                continue;
            }
            const Adapter* was = i < m_adapters.size() ? &m_adapters[i] : nullptr;
            if (was != nullptr && was->name != a.name) {
                was = nullptr; // the place stands for another interface now
            }
            if (a.open && (was == nullptr || !was->open || a.openCount > was->openCount)) {
                m_log.Log("adapter %s %s", text(a).c_str(),
                          a.openCount > 1 ? "is back: watched again" : "came: watched");
            } else if (!a.open && was != nullptr && was->open) {
                m_log.Log("adapter %s went away: its cards are away until it is back",
                          text(a).c_str());
            }
        }
    }
    m_adapters = std::move(now);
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
            CardBack(*it);
            changed = true;
        }
    }
    for (size_t i = 0; i < m_cards.size(); ++i) {
        if (!seen[i] && m_cards[i].online) {
            CardAway(m_cards[i]);
            changed = true;
        }
    }
    if (changed) {
        ++m_statusEpoch;
        WriteStatus();
        Notify(false);
    }
}

void Daemon::AddCard(int firstPort, int count) {
    if (firstPort + count > kMaxPorts) {
        m_log.Log("card at port%d: port numbers above %d are not published", firstPort,
                  kMaxPorts - 1);
        count = std::max(0, kMaxPorts - firstPort);
    }
    Card c;
    c.firstPort = firstPort;
    c.portCount = count;
    c.online = true;
    m_cards.push_back(std::move(c));
    const size_t cardIndex = m_cards.size() - 1;
    for (int i = 0; i < count; ++i) {
        // Behind ports that wait for a pty, a port waits too: ports are
        // published in the order of their numbers.
        if (!m_waiting.empty() || !AddPort(cardIndex, firstPort + i, i)) {
            m_waiting.push_back({cardIndex, firstPort + i, i});
        }
    }
    CardOnline(m_cards[cardIndex]);
    LearnMac(m_cards[cardIndex]);
    // The cards there at the start are counted in the line that says the
    // daemon is ready; one that comes later is news.
    char line[160];
    std::snprintf(line, sizeof line, "%s online with %d ports, port%d to port%d",
                  CardName(m_cards[cardIndex]).c_str(), count, firstPort, firstPort + count - 1);
    if (m_readySent) {
        m_log.Log("%s", line);
    } else {
        m_log.Info("%s", line);
    }
}

bool Daemon::AddPort(size_t cardIndex, int global, int index) {
    auto port = std::make_unique<Port>(m_settings.bufferBytes, SIZE_MAX / 2); // reads are bounded
    Port* p = port.get();
    p->global = global;
    p->index = index;
    p->card = cardIndex;
    p->link = "port" + std::to_string(global);
    std::string why;
    if (!OpenPortPty(&p->pty, p->toCard.applied, m_gid, &why)) {
        const int error = errno;
        if (m_ptyShortSince == Clock::time_point{}) {
            m_ptyShortSince = Clock::now();
            // posix_openpt answers ENOSPC when the kernel's count of ptys
            // is at its limit.
            m_log.Log("port%d not published: %s%s; trying again at every look", global, why.c_str(),
                      error == ENOSPC ? " (the limit is kernel.pty.max, see sysctl kernel.pty.nr)"
                                      : "");
        }
        return false;
    }
    if (!m_dir.Publish(p->link, p->pty.SlavePath(), &why)) {
        m_log.Log("port%d not published: %s", global, why.c_str());
        return false;
    }
    p->toCard.queued = p->toCard.wanted = p->toCard.applied;
    p->key = kFirstPortKey + m_ports.size();
    p->events = EPOLLIN | EPOLLPRI;
    if (!Watch(p->pty.Master(), p->key, p->events)) {
        m_log.Log("port%d not watched: %s", global, std::strerror(errno));
        m_dir.Withdraw(p->link, p->pty.SlavePath());
        return false;
    }
    // A port, once published, lives until the process ends.
    m_ports.push_back(port.release());
    m_toProgram.Attach(*p);
    m_log.Info("port%d: %s/%s -> %s", global, m_settings.dir.c_str(), p->link.c_str(),
               p->pty.SlavePath().c_str());
    return true;
}

// Ports that found no pty free, in the order of their numbers; the first
// that still finds none ends the round.
void Daemon::PublishWaiting() {
    size_t done = 0;
    for (; done < m_waiting.size(); ++done) {
        const WaitingPort& w = m_waiting[done];
        if (!AddPort(w.card, w.global, w.index)) {
            break;
        }
        Port& p = *m_ports.back();
        Card& c = m_cards[w.card];
        if (c.dir) {
            std::string why;
            const std::string link = "port" + std::to_string(p.index);
            if (c.dir->Publish(link, p.pty.SlavePath(), &why)) {
                p.macLink = link;
            } else {
                m_log.Log("port%d: %s", p.global, why.c_str());
            }
        }
        if (c.online) {
            m_toCard.CardBack(p);
        }
    }
    if (done == 0) {
        return;
    }
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<long>(done));
    ++m_statusEpoch;
    if (m_waiting.empty() && m_ptyShortSince != Clock::time_point{}) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_ptyShortSince);
        m_log.Log("every port published again, after %lld ms without a free pseudo-terminal",
                  static_cast<long long>(waited.count()));
        m_ptyShortSince = {};
    }
    WriteStatus();
    Notify(false);
}

std::string Daemon::CardName(const Card& c) const {
    return c.macKnown ? "card " + MacText(c.mac) : "card at port" + std::to_string(c.firstPort);
}

// The card has not reported for the library's threshold. What the ports
// hold stays, and the ptys hold their writers back, for the hold bound.
void Daemon::CardAway(Card& c) {
    c.online = false;
    c.awaySince = Clock::now();
    c.dropping = false;
    c.droppedBefore = 0;
    uint64_t unconfirmed = 0;
    const size_t cardIndex = static_cast<size_t>(&c - m_cards.data());
    for (Port* p : m_ports) {
        if (p->card == cardIndex) {
            unconfirmed += m_toCard.CardAway(*p);
            c.droppedBefore += p->toCard.failedBytes;
        }
    }
    std::string more;
    if (unconfirmed > 0) {
        more = "; " + std::to_string(unconfirmed) +
               " bytes sent since its last report are unconfirmed (may be lost)";
    }
    m_log.Log("%s away (no report for 2 s); its ports hold their writers for up to %d s%s",
              CardName(c).c_str(), m_settings.holdSeconds, more.c_str());
}

void Daemon::CardBack(Card& c) {
    c.online = true;
    const double away = std::chrono::duration<double>(Clock::now() - c.awaySince).count();
    uint64_t held = 0;
    uint64_t dropped = 0;
    const size_t cardIndex = static_cast<size_t>(&c - m_cards.data());
    for (Port* p : m_ports) {
        if (p->card == cardIndex) {
            int waiting = 0;
            if (ioctl(p->pty.Master(), FIONREAD, &waiting) != 0) {
                waiting = 0;
            }
            held += p->toCard.outgoing.Size() + static_cast<uint64_t>(std::max(waiting, 0));
            dropped += p->toCard.failedBytes;
        }
    }
    dropped -= c.droppedBefore;
    std::string more;
    if (dropped > 0) {
        more = "; " + std::to_string(dropped) + " bytes were dropped past the hold bound";
    }
    m_log.Log("%s back after %.1f s; its settings given again, %llu bytes held go on%s",
              CardName(c).c_str(), away, static_cast<unsigned long long>(held), more.c_str());
    c.dropping = false;
    CardOnline(c);
}

// Past the hold bound the bytes of an away card's ports are taken at the
// line's pace and dropped, so its writers do not wait for good.
void Daemon::DropPastHold() {
    const auto now = Clock::now();
    for (Card& c : m_cards) {
        if (c.online || c.dropping ||
            now - c.awaySince < std::chrono::seconds(m_settings.holdSeconds)) {
            continue;
        }
        c.dropping = true;
        m_log.Log("%s away for %d s; its ports' bytes are dropped at the line's pace until it is "
                  "back",
                  CardName(c).c_str(), m_settings.holdSeconds);
        const size_t cardIndex = static_cast<size_t>(&c - m_cards.data());
        for (Port* p : m_ports) {
            if (p->card == cardIndex) {
                m_toCard.StartDropping(*p);
            }
        }
    }
}

void Daemon::CardOnline(Card& c) {
    for (Port* p : m_ports) {
        if (p->card == static_cast<size_t>(&c - m_cards.data())) {
            m_toCard.CardBack(*p);
        }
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
    c.dir = std::make_unique<ptylink::LinkDir>();
    std::string why;
    if (!c.dir->Open(m_settings.dir + "/" + name, &why)) {
        m_log.Log("card %s: %s", name.c_str(), why.c_str());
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
            m_log.Info("port%d: %s/%s", p->global, c.dir->Path().c_str(), link.c_str());
        } else {
            m_log.Log("port%d: %s", p->global, why.c_str());
        }
        m_toCard.ApplyMode(*p); // a MAC may name it for RS-485
    }
    WriteStatus();
}

void Daemon::WriteProgram(Port& p) {
    // A callback that fills the pty again queues the port anew; the queue is
    // read after this, so its EPOLLOUT wins.
    if (m_toProgram.WriteWaiting(p)) {
        UpdateEvents(p);
    }
}

void Daemon::Reload() {
    // The command line still goes over the file.
    Settings fresh;
    std::string why;
    if (!LoadSettings(m_options, &fresh, &why)) {
        m_log.Log("%s; keeping the settings in force", why.c_str());
        return;
    }
    if (fresh.dir != m_settings.dir || fresh.group != m_settings.group) {
        m_log.Log("a new dir or group takes effect when the daemon starts again");
    }
    m_settings.rs485 = fresh.rs485;
    m_settings.parity = fresh.parity;
    m_settings.bufferBytes = fresh.bufferBytes;
    m_settings.bufferTotalBytes = fresh.bufferTotalBytes;
    m_settings.cardBufferBytes = fresh.cardBufferBytes;
    m_settings.holdSeconds = fresh.holdSeconds;
    m_toProgram.SetTotalBound(fresh.bufferTotalBytes);
    for (Port* p : m_ports) {
        m_toProgram.SetBound(*p, fresh.bufferBytes);
        m_toCard.ApplyMode(*p);
        m_toCard.Reconfigured(*p);
    }
    m_log.Log("configuration read again");
}

void Daemon::WriteStatus() {
    // Idle ports change nothing: the file is written again only when a
    // count grew or the epoch moved (a state or a setting changed). Both
    // only grow, so their sum moves with any change.
    uint64_t sum = m_statusEpoch + m_toCard.Changes();
    for (Port* p : m_ports) {
        const ToCardState& out = p->toCard;
        std::lock_guard<std::mutex> lock(p->toProgram.mu);
        sum += out.fromProgram + out.sent + out.unconfirmed + out.cardLost + out.failedBytes +
               out.flushed + p->toProgram.dropped + p->toProgram.fromCard.load();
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
    std::string text = "# port card/index state pty line mode from-program to-card unconfirmed "
                       "card-lost failed-writes failed-bytes from-card dropped capture-lost "
                       "flushed\n";
    // Frames the kernel dropped on each card's adapter: the card's data in
    // them never reached any port.
    std::vector<unsigned long long> captureLost(m_cards.size());
    for (size_t i = 0; i < m_cards.size(); ++i) {
        LinnetAdapterStats stats{};
        if (LinnetGetAdapterStats(m_cards[i].firstPort, &stats) == LINNET_OK) {
            captureLost[i] = stats.kernelDropped;
        }
    }
    for (Port* p : m_ports) {
        const Card& c = m_cards[p->card];
        const ToCardState& out = p->toCard;
        uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(p->toProgram.mu);
            dropped = p->toProgram.dropped;
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s %s/port%d %s %s %s %s from-program=%llu to-card=%llu unconfirmed=%llu "
                      "card-lost=%llu "
                      "failed-writes=%llu failed-bytes=%llu from-card=%llu dropped=%llu "
                      "capture-lost=%llu flushed=%llu\n",
                      p->link.c_str(), c.macKnown ? MacText(c.mac).c_str() : "?", p->index,
                      c.online ? "online" : "offline", p->pty.SlavePath().c_str(),
                      LineText(out.applied).c_str(), out.mode == kRs485Mode ? "rs485" : "-",
                      static_cast<unsigned long long>(out.fromProgram),
                      static_cast<unsigned long long>(out.sent),
                      static_cast<unsigned long long>(out.unconfirmed),
                      static_cast<unsigned long long>(out.cardLost),
                      static_cast<unsigned long long>(out.failedWrites),
                      static_cast<unsigned long long>(out.failedBytes),
                      static_cast<unsigned long long>(p->toProgram.fromCard.load()),
                      static_cast<unsigned long long>(dropped), captureLost[p->card],
                      static_cast<unsigned long long>(out.flushed));
        text += line;
    }
    if (text == m_lastStatus) {
        return;
    }
    if (ptylink::ReplaceFile(m_dirFd, kStatusName, text, 0644)) {
        m_lastStatus = text;
    } else {
        m_log.Log("%s", Errno("cannot write " + InDir(kStatusName)).c_str());
    }
}

// Tells systemd (when it started us with a notify socket) how many ports
// are published, and once that the daemon is ready: at the first look
// after the cards' first announcements (kFirstAnnouncement), so the ports
// of every card that was there at the start exist. Nothing without one.
void Daemon::Notify(bool ready) {
    const size_t online = static_cast<size_t>(
        std::count_if(m_cards.begin(), m_cards.end(), [](const Card& c) { return c.online; }));
    char text[128];
    std::snprintf(text, sizeof text, "STATUS=%zu ports published, %zu of %zu cards online",
                  m_ports.size(), online, m_cards.size());
    if (ready && !m_readySent) {
        m_readySent = true;
        m_notified = text;
        m_log.Log("ready: %zu ports published in %s, %zu of %zu cards online; %s", m_ports.size(),
                  m_settings.dir.c_str(), online, m_cards.size(), m_watching.c_str());
        sd_notify(0, (std::string("READY=1\n") + text).c_str());
    } else if (m_notified != text) {
        m_notified = text;
        sd_notify(0, text);
    }
}

// No program finds a port from now on; those open stay open.
void Daemon::Withdraw() {
    std::vector<std::vector<const Port*>> byCard(m_cards.size());
    for (const Port* p : m_ports) {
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
}

void Daemon::Cleanup() {
    for (const Port* p : m_ports) {
        m_toProgram.Detach(*p);
    }
    unlinkat(m_dirFd, kStatusName, 0);
    unlinkat(m_dirFd, kPidName, 0);
    unlinkat(m_dirFd, kLockName, 0);
    close(m_lockFd);
    m_lockFd = -1;
    m_dir.Close();
}

} // namespace ttyd
