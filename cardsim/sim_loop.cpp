// SPDX-License-Identifier: MIT
// The event loop: signals, the status timer, both packet sockets and the
// UARTs' pseudo-terminals, served from one thread.
#include "sim.h"

#include "process.h"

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
#include <optional>

namespace cardsim {

int Simulator::Run() {
    SendAllStatus();
    // Fixed slots first, then one per UART line.
    enum { kSignalSlot, kTimerSlot, kLineTimerSlot, kLinkSlot, kQorSlot, kFirstLine };
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> lines; // poll slot - kFirstLine -> (card, port)
    while (!m_stop) {
        ArmLineTimer();
        fds.clear();
        lines.clear();
        for (int fd : {m_signalFd, m_timerFd, m_lineTimerFd, m_linkSock, m_qorSock}) {
            fds.push_back({fd, POLLIN, 0});
        }
        for (size_t k = 0; k < m_cards.size(); ++k) {
            for (size_t p = 0; p < m_cards[k].uarts.size(); ++p) {
                const Uart& u = *m_cards[k].uarts[p];
                // A timed line is woken by the line timer, unless the
                // pseudo-terminal is what holds it back.
                const bool wantOut = u.held || (!u.tx.Timed() && u.tx.Waiting() > 0);
                fds.push_back(
                    {u.pty.Master(), static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0});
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
                CountSocketDrops();
            }
        }
        // Frames first, whatever woke the loop: each acts on its lines as at
        // its arrival, which may be before the lines' due chunks.
        const bool lineDue = fds[kLineTimerSlot].revents != 0;
        if (fds[kLinkSlot].revents != 0 || lineDue) {
            ReadSocket(m_linkSock);
        }
        if (fds[kQorSlot].revents != 0 || lineDue) {
            ReadSocket(m_qorSock);
        }
        if (lineDue) {
            uint64_t ticks = 0;
            if (read(m_lineTimerFd, &ticks, sizeof ticks) > 0) {
                ServeLines();
            }
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            const short ev = fds[kFirstLine + i].revents;
            Card& c = m_cards[lines[i].first];
            if ((ev & POLLOUT) != 0) {
                Uart& u = *c.uarts[static_cast<size_t>(lines[i].second)];
                const auto now = TxLine::Clock::now();
                if (u.held) {
                    // The line stood still while the far end took nothing.
                    u.held = false;
                    u.tx.Restart(now);
                }
                ServeLine(c, lines[i].second, now);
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

namespace {

// When the kernel took the frame in, on the lines' clock; now when it does
// not say. Its stamp is of the wall clock, which only the offset separates
// from the lines' clock over so short a span.
TxLine::Clock::time_point ArrivalOf(msghdr& msg) {
    const auto now = TxLine::Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) {
            continue;
        }
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const auto ago = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                         std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
        if (ago > TxLine::Clock::duration::zero()) {
            return now - std::chrono::duration_cast<TxLine::Clock::duration>(ago);
        }
    }
    return now;
}

} // namespace

void Simulator::ReadSocket(int fd) {
    uint8_t frame[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    // A bounded batch, so a flood on one socket cannot starve the others.
    for (int i = 0; i < 64; ++i) {
        sockaddr_ll from{};
        iovec io{frame, sizeof frame};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) {
            return;
        }
        if (from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        m_frameArrival = ArrivalOf(msg);
        if (fd == m_linkSock) {
            OnLinkFrame(frame, static_cast<size_t>(n));
        } else {
            OnQorFrame(frame, static_cast<size_t>(n));
        }
        m_frameArrival.reset();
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

size_t Simulator::QueueToLine(Card& card, int port, const uint8_t* p, size_t n) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    // The buffer as it was when the frame came: what the line had sent by
    // then is out of it.
    const auto at = FrameTime();
    ServeLine(card, port, at);
    const size_t kept = u.tx.Queue(p, n, at);
    if (kept < n) {
        Log("card%d uart%d: transmit buffer full (%zu bytes), %zu bytes lost (%llu in all)",
            card.index, port, u.tx.Capacity(), n - kept,
            static_cast<unsigned long long>(u.tx.Dropped()));
    }
    // What is due after its arrival the line timer sends, once every frame
    // that came before it has acted (a new rate, say).
    return kept;
}

void Simulator::ServeLine(Card& card, int port, TxLine::Clock::time_point now) {
    Uart& u = *card.uarts[static_cast<size_t>(port)];
    if (u.held) {
        return;
    }
    uint8_t chunk[4096];
    size_t due = u.tx.Due(now);
    while (due > 0) {
        const size_t n = u.tx.Peek(chunk, std::min(due, sizeof chunk));
        const ssize_t w = write(u.pty.Master(), chunk, n);
        if (w <= 0) {
            u.held = errno == EAGAIN;
            if (!u.held) {
                Log("card%d uart%d: write to the line failed: %s", card.index, port,
                    std::strerror(errno));
            }
            return;
        }
        const size_t sent = static_cast<size_t>(w);
        u.tx.Sent(sent);
        LogAt(now, "card%d -> line port=%d n=%zu baud=%u bits=%u waiting=%zu", card.index, port,
              sent, u.tx.Baud(), u.tx.BitsPerChar(), u.tx.Waiting());
        if (sent < n) {
            // The pseudo-terminal is full: the far end holds the line.
            u.held = true;
            return;
        }
        due -= sent;
    }
}

void Simulator::ServeLines() {
    const auto now = TxLine::Clock::now();
    for (Card& c : m_cards) {
        for (size_t p = 0; p < c.uarts.size(); ++p) {
            if (c.uarts[p]->tx.Waiting() > 0) {
                ServeLine(c, static_cast<int>(p), now);
            }
        }
    }
}

void Simulator::ArmLineTimer() {
    std::optional<TxLine::Clock::time_point> next;
    for (const Card& c : m_cards) {
        for (const auto& u : c.uarts) {
            if (u->tx.Timed() && !u->held && u->tx.Waiting() > 0) {
                const auto due = u->tx.NextDue();
                next = next ? std::min(*next, due) : due;
            }
        }
    }
    ptylink::ArmTimerAt(m_lineTimerFd, next);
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
