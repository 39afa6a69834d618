// SPDX-License-Identifier: MIT
#include "links.h"

#include "adapters.h"
#include "registry.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace linnet {

namespace {

int g_linkSocket = -1;
int g_linkStop = -1;
pthread_t g_linkThread{};
bool g_linkRunning = false; // started by this process and not yet joined
std::atomic<uint32_t> g_linkEnded{0};

struct LinkEvent {
    int ifIndex = 0;
    unsigned flags = 0;
    bool gone = false;
    char name[IFNAMSIZ] = {};
};

// The interface's index, flags and name from an RTM_NEWLINK or RTM_DELLINK of
// `length` bytes at `at`; false for anything else or a message that does not
// hold what it claims. Walked by hand: the kernel header's macros cast in C.
bool ReadLinkEvent(const uint8_t* at, size_t length, LinkEvent* event) {
    nlmsghdr header{};
    std::memcpy(&header, at, sizeof header);
    const size_t infoEnd = NLMSG_ALIGN(sizeof header) + sizeof(ifinfomsg);
    if ((header.nlmsg_type != RTM_NEWLINK && header.nlmsg_type != RTM_DELLINK) ||
        length < infoEnd) {
        return false;
    }
    ifinfomsg info{};
    std::memcpy(&info, at + NLMSG_ALIGN(sizeof header), sizeof info);
    event->ifIndex = info.ifi_index;
    event->flags = info.ifi_flags;
    event->gone = header.nlmsg_type == RTM_DELLINK;
    for (size_t a = NLMSG_ALIGN(infoEnd); a + sizeof(rtattr) <= length;) {
        rtattr attribute{};
        std::memcpy(&attribute, at + a, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || a + attribute.rta_len > length) {
            return false;
        }
        if (attribute.rta_type == IFLA_IFNAME) {
            const auto* text = reinterpret_cast<const char*>(at + a + RTA_ALIGN(sizeof attribute));
            const size_t n = strnlen(text, attribute.rta_len - RTA_ALIGN(sizeof attribute));
            if (n == 0 || n >= IFNAMSIZ) {
                return false;
            }
            std::memcpy(event->name, text, n);
            event->name[n] = '\0';
            return event->ifIndex > 0;
        }
        a += RTA_ALIGN(attribute.rta_len);
    }
    return false;
}

AdapterRecord* FindByName(const char* name) {
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(g_adapters[i].deviceName, name) == 0) {
            return &g_adapters[i];
        }
    }
    return nullptr;
}

// A closed record that no card refers to and whose interface is gone (an
// interface that was replaced by one of another name, a pseudo-device), so
// that interfaces coming and going under new names do not grow the table.
AdapterRecord* FindSpareRecord() {
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        AdapterRecord& adapter = g_adapters[i];
        if (adapter.opened == 0 && !adapter.receiveRunning && adapter.cards.load() == nullptr &&
            (adapter.deviceName[0] == '\0' || if_nametoindex(adapter.deviceName) == 0)) {
            return &adapter;
        }
    }
    return nullptr;
}

// Answers false when the library began to unload meanwhile.
bool Apply(const LinkEvent& event) {
    // The capture of an interface that went, was renamed, or was replaced
    // under its name by another (an event lost to an overflow) hears nothing
    // any more.
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        AdapterRecord& adapter = g_adapters[i];
        if (adapter.opened == 0) {
            continue;
        }
        const bool sameIndex = adapter.ifIndex == event.ifIndex;
        const bool sameName = std::strcmp(adapter.deviceName, event.name) == 0;
        if (((sameIndex && (event.gone || !sameName)) || (!sameIndex && sameName)) &&
            !CloseGoneAdapter(adapter, g_linkStop)) {
            return false;
        }
    }
    // A link that is down cannot be captured on (libpcap refuses it): it is
    // opened when it comes up.
    if (event.gone || (event.flags & IFF_UP) == 0) {
        return true;
    }
    AdapterRecord* adapter = FindByName(event.name);
    if (adapter != nullptr && adapter->opened != 0) {
        return true;
    }
    pcap_t* capture = OpenCapture(event.name);
    if (capture == nullptr) {
        return true;
    }
    if (adapter == nullptr) {
        adapter = FindSpareRecord();
        if (adapter != nullptr) {
            RenameAdapter(*adapter, event.name);
        } else {
            adapter = AddAdapter();
            if (adapter == nullptr) {
                pcap_close(capture);
                return true;
            }
            RenameAdapter(*adapter, event.name);
            RenewStopRequest(*adapter);
        }
    }
    AttachCapture(*adapter, capture, g_linkStop);
    return true;
}

// After an overflow the socket lost events: close what went and ask the
// kernel for every link again (its answers come as RTM_NEWLINK).
bool Resynchronise() {
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        AdapterRecord& adapter = g_adapters[i];
        if (adapter.opened != 0 &&
            static_cast<int>(if_nametoindex(adapter.deviceName)) != adapter.ifIndex &&
            !CloseGoneAdapter(adapter, g_linkStop)) {
            return false;
        }
    }
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    sendto(g_linkSocket, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
           sizeof kernel);
    return true;
}

// Takes what the socket holds; false when the library began to unload.
bool ReadLinkEvents() {
    uint8_t buffer[32768];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(g_linkSocket, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == ENOBUFS) {
                if (!Resynchronise()) {
                    return false;
                }
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        // Only the kernel speaks for the links.
        if (fromLength != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
            continue;
        }
        // Messages back to back, each with its length in its header.
        for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
            nlmsghdr header{};
            std::memcpy(&header, buffer + at, sizeof header);
            if (header.nlmsg_len < sizeof header ||
                at + header.nlmsg_len > static_cast<size_t>(n)) {
                break;
            }
            LinkEvent event;
            if (ReadLinkEvent(buffer + at, header.nlmsg_len, &event) && !Apply(event)) {
                return false;
            }
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

void* LinkThread(void*) {
    pthread_setname_np(pthread_self(), "linnet-link");
    pollfd fds[2] = {{g_linkSocket, POLLIN, 0}, {g_linkStop, POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        // Nothing to do between events: no timeout.
        poll(fds, 2, -1);
        if ((fds[1].revents & POLLIN) != 0 || !ReadLinkEvents()) {
            break;
        }
    }
    g_linkEnded.store(1, std::memory_order_release);
    return nullptr;
}

void CloseLinkEvents() {
    if (g_linkSocket >= 0) {
        close(g_linkSocket);
        g_linkSocket = -1;
    }
    if (g_linkStop >= 0) {
        close(g_linkStop);
        g_linkStop = -1;
    }
}

} // namespace

bool OpenLinkEvents() {
    CloseLinkEvents();
    g_linkSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    g_linkStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (g_linkSocket < 0 || g_linkStop < 0 ||
        bind(g_linkSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        CloseLinkEvents();
        return false;
    }
    return true;
}

bool StartLinkWatch() {
    g_linkEnded.store(0);
    g_linkRunning = g_linkSocket >= 0 && StartThread(&g_linkThread, &LinkThread, nullptr);
    if (!g_linkRunning) {
        CloseLinkEvents();
    }
    return g_linkRunning;
}

void AskLinkWatchToEnd() {
    if (g_linkRunning && g_linkStop >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(g_linkStop, &one, sizeof one);
    }
}

bool StopLinkWatch(bool bounded, Deadline deadline) {
    bool ended = true;
    if (g_linkRunning) {
        ended = StopThread(g_linkThread, g_linkEnded, g_linkStop, bounded, deadline);
        g_linkRunning = !ended;
    }
    if (ended) {
        CloseLinkEvents();
    }
    return ended;
}

void ForgetLinkWatchAfterFork() {
    CloseLinkEvents();
    g_linkRunning = false;
}

} // namespace linnet
