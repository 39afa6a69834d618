// SPDX-License-Identifier: MIT
// The event loop: signals, the status timer, both packet sockets and the
// UARTs' pseudo-terminals, served from one thread.
#include "sim.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cardsim {

int Simulator::Run() {
    SendAllStatus();
    // Fixed slots first, then one per UART line.
    enum { kSignalSlot, kTimerSlot, kLinkSlot, kQorSlot, kFirstLine };
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> lines; // poll slot - kFirstLine -> (card, port)
    while (!m_stop) {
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
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "cardsim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[kSignalSlot].revents != 0) {
            OnSignal();
        }
        if (fds[kTimerSlot].revents != 0) {
            uint64_t ticks = 0;
            if (read(m_timerFd, &ticks, sizeof ticks) > 0) {
                SendAllStatus();
            }
        }
        if (fds[kLinkSlot].revents != 0) {
            ReadSocket(m_linkSock);
        }
        if (fds[kQorSlot].revents != 0) {
            ReadSocket(m_qorSock);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            const short ev = fds[kFirstLine + i].revents;
            Card& c = m_cards[lines[i].first];
            if ((ev & POLLOUT) != 0) {
                FlushUart(c, lines[i].second);
            }
            if ((ev & POLLIN) != 0) {
                ReadUart(c, lines[i].second);
            }
        }
    }
    Cleanup();
    return m_exitStatus;
}

void Simulator::OnSignal() {
    signalfd_siginfo si{};
    while (read(m_signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        switch (si.ssi_signo) {
        case SIGUSR1:
            m_silent = true;
            Log("silent: no frames sent, no requests answered");
            break;
        case SIGUSR2:
            if (m_silent) {
                m_silent = false;
                Log("speaking again");
                SendAllStatus();
            }
            break;
        case SIGHUP:
            PowerCycle();
            break;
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
    // A bounded batch, so a flood on one socket cannot starve the others.
    for (int i = 0; i < 64; ++i) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return;
        }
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

bool Simulator::Transmit(int fd, const std::vector<uint8_t>& frame) {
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

void Simulator::QueueToLine(Card& card, int port, const uint8_t* p, size_t n) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    if (u.tx.empty() && n > 0) {
        ssize_t w = write(u.pty.Master(), p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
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
        const size_t n = std::min(sizeof chunk, u.tx.size());
        std::copy(u.tx.begin(), u.tx.begin() + static_cast<std::ptrdiff_t>(n), chunk);
        ssize_t w = write(u.pty.Master(), chunk, n);
        if (w <= 0) {
            return;
        }
        u.tx.erase(u.tx.begin(), u.tx.begin() + w);
    }
}

void Simulator::ReadUart(Card& card, int port) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    uint8_t buf[link::kMaxPortBytes];
    ssize_t n = read(u.pty.Master(), buf, sizeof buf);
    if (n <= 0) {
        return;
    }
    const size_t count = static_cast<size_t>(n);
    const uint64_t droppedBefore = u.rx.Dropped();
    u.rx.Push(buf, count);
    if (u.rx.Dropped() != droppedBefore && droppedBefore == 0) {
        Log("card%d uart%d: receive buffer full (%zu bytes), newer bytes dropped and counted",
            card.index, port, u.rx.Capacity());
    }
    SendPortData(card, port, buf, count);
}

} // namespace cardsim
