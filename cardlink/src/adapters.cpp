// SPDX-License-Identifier: MIT
#include "adapters.h"

#include "adapter_lock.h"
#include "frame.h"

#include "linnet.h"

#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace linnet {

namespace {

pcap_if_t* g_deviceList = nullptr;
std::mutex g_adapterState;
pthread_t g_watchdogThread{};
bool g_watchdogRunning = false; // started by this process and not yet joined
int g_watchdogStop = -1;
std::atomic<uint32_t> g_watchdogEnded{0};

pcap_if_t* DeviceAt(int32_t index) {
    pcap_if_t* dev = g_deviceList;
    for (int32_t i = 0; dev != nullptr && i < index; ++i) {
        dev = dev->next;
    }
    return dev;
}

void Signal(int eventFd) {
    const uint64_t one = 1;
    if (eventFd >= 0) {
        [[maybe_unused]] ssize_t n = write(eventFd, &one, sizeof one);
    }
}

void SleepMs(int ms) {
    timespec nap{0, static_cast<long>(ms) * 1000000L};
    nanosleep(&nap, nullptr);
}

void* ReceiveThread(void* arg) {
    auto* adapter = static_cast<AdapterRecord*>(arg);
    // Named so that top -H, ps -L and a debugger tell the library's threads.
    pthread_setname_np(pthread_self(), "linnet-rx");
    uint8_t buffer[kReceiveBufferSize];
    Delivery delivery;
    delivery.buffer = buffer;
    pollfd fds[2] = {{pcap_get_selectable_fd(adapter->capture), POLLIN, 0},
                     {adapter->stopEvent, POLLIN, 0}};
    for (;;) {
        // The capture is non-blocking: take what is queued, then wait on the
        // capture and the stop request together, so a stop wakes us at once.
        for (int i = 0; i < 256; ++i) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            if (pcap_next_ex(adapter->capture, &header, &data) != 1) {
                break;
            }
            if (ParseFrame(*adapter, data, header->caplen, &delivery)) {
                Deliver(delivery);
            }
        }
        fds[0].revents = 0;
        fds[1].revents = 0;
        // No timeout: the next frame or the stop request wakes us, nothing else.
        poll(fds, 2, -1);
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        // A capture in error (its adapter went down or away) would wake us at
        // once forever: wait out one read timeout on the stop request alone.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLIN) == 0) {
            fds[1].revents = 0;
            if (poll(&fds[1], 1, kReadTimeoutMs) > 0 && (fds[1].revents & POLLIN) != 0) {
                break;
            }
        }
    }
    adapter->receiveEnded.store(1, std::memory_order_release);
    return nullptr;
}

void* WatchdogThread(void*) {
    g_watchdogEnded.store(0);
    pthread_setname_np(pthread_self(), "linnet-watch");
    pollfd fd{g_watchdogStop, POLLIN, 0};
    for (;;) {
        // Sleeps until the first online card could go silent for too long,
        // but never longer than a second: a card that registers meanwhile is
        // seen within that.
        const uint32_t next = MarkSilentCards(TickCount());
        const int wait =
            static_cast<int>(next < kWatchdogLongestSleepMs ? next : kWatchdogLongestSleepMs);
        fd.revents = 0;
        if (poll(&fd, 1, wait) > 0 && (fd.revents & POLLIN) != 0) {
            break;
        }
    }
    g_watchdogEnded.store(1, std::memory_order_release);
    return nullptr;
}

// A packet socket bound to the device with protocol 0, so the kernel hands
// it no frames; -1 when it cannot be made.
int OpenTransmitSocket(const char* device) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = 0;
    address.sll_ifindex = static_cast<int>(if_nametoindex(device));
    if (address.sll_ifindex == 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fills mac from the interface's current hardware address; false when it
// cannot be read.
bool QueryMacByName(const char* device, uint8_t mac[6]) {
    if (device[0] == '\0' || std::strlen(device) >= IFNAMSIZ) {
        return false;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, device, IFNAMSIZ - 1);
    const bool ok = ioctl(sock, SIOCGIFHWADDR, &req) == 0;
    close(sock);
    if (ok) {
        std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    }
    return ok;
}

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

// A stop request left from the adapter's previous receive thread must not
// end the next one at once.
void DrainStopRequest(AdapterRecord& adapter) {
    uint64_t count = 0;
    if (adapter.stopEvent >= 0) {
        [[maybe_unused]] ssize_t n = read(adapter.stopEvent, &count, sizeof count);
    }
}

// Keys the adapter's lock while this thread holds its turn, so no call of
// this process holds or waits for the lock meanwhile. Without `stopFd` (load,
// a child's first call: no other thread uses the adapter yet) one wait.
bool KeyAdapterLock(AdapterRecord& adapter, int stopFd) {
    for (;;) {
        const auto wait = std::chrono::milliseconds(stopFd >= 0 ? 100 : kAdapterLockWaitMs);
        if (adapter.turn.Lock(std::chrono::steady_clock::now() + wait)) {
            break;
        }
        // An aborted queue answers at once: the stop request follows it.
        if (stopFd < 0 || Readable(stopFd, 1)) {
            return false;
        }
    }
    NameAdapterLock(adapter);
    adapter.turn.Unlock();
    return true;
}

// Closes the capture and the transmit socket while no frame is being sent
// and no counter read through them; the kernel's drops so far are kept.
void ReleaseCapture(AdapterRecord& adapter) {
    pcap_t* capture = nullptr;
    int transmitFd = -1;
    {
        std::lock_guard<std::mutex> sending(adapter.txMutex);
        std::lock_guard<std::mutex> counting(adapter.statsMutex);
        pcap_stat stats{};
        if (adapter.capture != nullptr && pcap_stats(adapter.capture, &stats) == 0) {
            adapter.kernelDropped += static_cast<uint32_t>(stats.ps_drop - adapter.pcapDropSeen);
        }
        adapter.pcapDropSeen = 0;
        capture = adapter.capture;
        adapter.capture = nullptr;
        adapter.captureFd = -1;
        transmitFd = adapter.transmitFd;
        adapter.transmitFd = -1;
    }
    if (capture != nullptr) {
        pcap_close(capture);
    }
    if (transmitFd >= 0) {
        close(transmitFd);
    }
}

void SetOpened(AdapterRecord& adapter, bool opened) {
    std::lock_guard<std::mutex> hold(g_adapterState);
    adapter.opened = opened ? 1 : 0;
    if (opened) {
        ++adapter.openCount;
    }
}

} // namespace

bool StartThread(pthread_t* thread, void* (*body)(void*), void* arg) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool ok = pthread_create(thread, nullptr, body, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool StopThread(pthread_t thread, const std::atomic<uint32_t>& ended, int eventFd, bool bounded,
                Deadline deadline) {
    while (ended.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        Signal(eventFd);
        SleepMs(1);
    }
    if (pthread_equal(thread, pthread_self()) != 0) {
        // Unload from inside a callback (the process is exiting from it).
        pthread_detach(thread);
        return false;
    }
    if (bounded && ended.load(std::memory_order_acquire) == 0) {
        // No one joins it now: should its callback return before the process
        // is gone, it ends on its own instead of lingering unjoined.
        pthread_detach(thread);
        return false;
    }
    Signal(eventFd);
    pthread_join(thread, nullptr);
    return true;
}

pcap_t* OpenCapture(const char* device) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_create(device, errbuf);
    if (capture == nullptr) {
        return nullptr;
    }
    bpf_program filter{};
    // Immediate mode hands each frame over as it arrives; without it the read
    // timeout would delay every frame by up to 40 ms. It also makes libpcap
    // use fixed slots of the snapshot length in the kernel's ring, so the
    // snapshot is sized to the largest frame a card sends and the ring holds
    // thousands of them.
    const bool ok = pcap_set_snaplen(capture, kSnapshotLength) == 0 &&
                    pcap_set_promisc(capture, 0) == 0 &&
                    pcap_set_timeout(capture, kReadTimeoutMs) == 0 &&
                    pcap_set_buffer_size(capture, kCaptureRingBytes) == 0 &&
                    pcap_set_immediate_mode(capture, 1) == 0 && pcap_activate(capture) == 0 &&
                    pcap_datalink(capture) == DLT_EN10MB &&
                    pcap_compile(capture, &filter, "ether proto 0xA55A", 1, 0xFFFFFF) == 0;
    if (!ok) {
        pcap_close(capture);
        return nullptr;
    }
    const bool filtered = pcap_setfilter(capture, &filter) == 0;
    pcap_freecode(&filter);
    if (!filtered || pcap_setdirection(capture, PCAP_D_IN) != 0 ||
        pcap_setnonblock(capture, 1, errbuf) != 0 || pcap_get_selectable_fd(capture) < 0) {
        pcap_close(capture);
        return nullptr;
    }
    // Frames other programs send through the adapter (another process with
    // this library, say) are shown to every capture on it, and the direction
    // above skips them only after they have taken slots of the ring. The
    // kernel keeps them out of the ring (Linux 4.20 and later; older kernels
    // ignore the option and the direction filter still skips them).
    const int one = 1;
    setsockopt(pcap_get_selectable_fd(capture), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one,
               sizeof one);
    return capture;
}

std::mutex& AdapterStateMutex() {
    return g_adapterState;
}

void EnumerateAdapters() {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_findalldevs(&g_deviceList, errbuf) == -1) {
        g_deviceList = nullptr;
        return;
    }
    int32_t count = 0;
    for (pcap_if_t* dev = g_deviceList; dev != nullptr; dev = dev->next) {
        ++count;
    }
    CreateAdapterTable(count);
    int32_t i = 0;
    for (pcap_if_t* dev = g_deviceList; dev != nullptr; dev = dev->next, ++i) {
        AdapterRecord& adapter = g_adapters[i];
        // Names too long for an interface (pseudo-devices) stay empty: they
        // are never opened.
        if (std::strlen(dev->name) < IFNAMSIZ) {
            std::strncpy(adapter.deviceName, dev->name, IFNAMSIZ - 1);
            adapter.ifIndex = static_cast<int>(if_nametoindex(dev->name));
        }
        QueryAdapterMac(i, adapter.mac);
        NameAdapterLock(adapter);
        adapter.stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
}

void QueryAdapterMac(int32_t index, uint8_t mac[6]) {
    pcap_if_t* dev = DeviceAt(index);
    if (dev == nullptr) {
        return;
    }
    for (pcap_addr_t* a = dev->addresses; a != nullptr; a = a->next) {
        if (a->addr != nullptr && a->addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->addr);
            if (ll->sll_halen == 6) {
                std::memcpy(mac, ll->sll_addr, 6);
                return;
            }
        }
    }
    QueryMacByName(dev->name, mac);
}

void OpenAdapter(int32_t index) {
    if (index < 0 || index >= g_adapterCount.load()) {
        return;
    }
    AdapterRecord& adapter = g_adapters[index];
    if (adapter.opened != 0) {
        return;
    }
    // Pseudo-devices (any, nflog, dbus, usbmon...) are no network interfaces
    // and never Ethernet: do not even activate them.
    if (adapter.deviceName[0] == '\0' || if_nametoindex(adapter.deviceName) == 0 ||
        adapter.stopEvent < 0) {
        return;
    }
    pcap_t* capture = OpenCapture(adapter.deviceName);
    if (capture != nullptr) {
        AttachCapture(adapter, capture, -1);
    }
}

bool AttachCapture(AdapterRecord& adapter, pcap_t* capture, int stopFd) {
    {
        std::lock_guard<std::mutex> hold(g_adapterState);
        adapter.ifIndex = static_cast<int>(if_nametoindex(adapter.deviceName));
    }
    if (adapter.stopEvent < 0 || !KeyAdapterLock(adapter, stopFd)) {
        pcap_close(capture);
        return false;
    }
    // A replugged adapter may come back with another address.
    uint8_t mac[6] = {};
    const bool haveMac = QueryMacByName(adapter.deviceName, mac);
    // A program the host starts must not inherit the capture.
    const int captureFd = pcap_get_selectable_fd(capture);
    fcntl(captureFd, F_SETFD, FD_CLOEXEC);
    const int transmitFd = OpenTransmitSocket(adapter.deviceName);
    {
        std::lock_guard<std::mutex> sending(adapter.txMutex);
        std::lock_guard<std::mutex> counting(adapter.statsMutex);
        adapter.capture = capture;
        adapter.captureFd = captureFd;
        adapter.transmitFd = transmitFd;
        adapter.pcapDropSeen = 0;
        if (haveMac) {
            std::memcpy(adapter.mac, mac, 6);
        }
    }
    DrainStopRequest(adapter);
    adapter.receiveEnded.store(0);
    if (!StartThread(&adapter.receiveThread, &ReceiveThread, &adapter)) {
        ReleaseCapture(adapter);
        return false;
    }
    adapter.receiveRunning = true;
    SetOpened(adapter, true);
    return true;
}

bool CloseGoneAdapter(AdapterRecord& adapter, int stopFd) {
    if (adapter.receiveRunning) {
        Signal(adapter.stopEvent);
        // A receive thread inside a port callback ends when the callback
        // returns; the unload may come first.
        while (adapter.receiveEnded.load(std::memory_order_acquire) == 0) {
            if (Readable(stopFd, 1)) {
                return false;
            }
        }
        pthread_join(adapter.receiveThread, nullptr);
        adapter.receiveRunning = false;
    }
    ReleaseCapture(adapter);
    SetOpened(adapter, false);
    return true;
}

void RenameAdapter(AdapterRecord& adapter, const char* name) {
    {
        std::lock_guard<std::mutex> hold(g_adapterState);
        std::memset(adapter.deviceName, 0, sizeof adapter.deviceName);
        std::strncpy(adapter.deviceName, name, IFNAMSIZ - 1);
        adapter.ifIndex = 0;
        adapter.openCount = 0;
    }
    // The counters were the previous interface's.
    adapter.framesReceived.store(0);
    adapter.framesRefused.store(0);
    std::lock_guard<std::mutex> counting(adapter.statsMutex);
    adapter.kernelDropped = 0;
}

static_assert(sizeof(LinnetAdapterInfo::name) == IFNAMSIZ);

bool DescribeAdapter(int32_t index, LinnetAdapterInfo* info) {
    if (index < 0 || index >= g_adapterCount.load(std::memory_order_acquire)) {
        return false;
    }
    AdapterRecord& adapter = g_adapters[index];
    *info = LinnetAdapterInfo{};
    {
        std::lock_guard<std::mutex> hold(g_adapterState);
        std::memcpy(info->name, adapter.deviceName, sizeof info->name);
        info->open = adapter.opened != 0 ? 1 : 0;
        info->openCount = adapter.openCount;
    }
    std::lock_guard<std::mutex> sending(adapter.txMutex);
    std::memcpy(info->mac, adapter.mac, 6);
    return true;
}

uint64_t KernelDropped(AdapterRecord& adapter) {
    std::lock_guard<std::mutex> hold(adapter.statsMutex);
    pcap_stat stats{};
    if (adapter.capture != nullptr && pcap_stats(adapter.capture, &stats) == 0) {
        adapter.kernelDropped += static_cast<uint32_t>(stats.ps_drop - adapter.pcapDropSeen);
        adapter.pcapDropSeen = stats.ps_drop;
    }
    return adapter.kernelDropped;
}

bool StartWatchdog() {
    g_watchdogStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_watchdogRunning =
        g_watchdogStop >= 0 && StartThread(&g_watchdogThread, &WatchdogThread, nullptr);
    return g_watchdogRunning;
}

bool StopWatchdog(bool bounded, Deadline deadline) {
    bool ended = true;
    if (g_watchdogRunning) {
        ended = StopThread(g_watchdogThread, g_watchdogEnded, g_watchdogStop, bounded, deadline);
        g_watchdogRunning = !ended;
    }
    if (ended && g_watchdogStop >= 0) {
        close(g_watchdogStop);
        g_watchdogStop = -1;
    }
    return ended;
}

bool StopReceiveThread(AdapterRecord& adapter, bool bounded, Deadline deadline) {
    if (!adapter.receiveRunning) {
        return true;
    }
    const bool ended = StopThread(adapter.receiveThread, adapter.receiveEnded, adapter.stopEvent,
                                  bounded, deadline);
    adapter.receiveRunning = !ended;
    return ended;
}

void CloseAdapter(AdapterRecord& adapter) {
    ReleaseCapture(adapter);
    if (adapter.stopEvent >= 0) {
        close(adapter.stopEvent);
        adapter.stopEvent = -1;
    }
    SetOpened(adapter, false);
}

void RenewStopRequest(AdapterRecord& adapter) {
    if (adapter.stopEvent < 0) {
        adapter.stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
}

void FreeDeviceList() {
    if (g_deviceList != nullptr) {
        pcap_freealldevs(g_deviceList);
        g_deviceList = nullptr;
    }
}

void ForgetThreadsAfterFork() {
    new (&g_adapterState) std::mutex;
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int32_t count = g_adapterCount.load();
    for (int32_t i = 0; i < count; ++i) {
        AdapterRecord& adapter = g_adapters[i];
        // The capture's socket is shared with the parent: the child's copy
        // becomes /dev/null, so closing the capture later cannot touch the
        // parent's socket.
        if (adapter.captureFd >= 0 && devNull >= 0) {
            dup3(devNull, adapter.captureFd, O_CLOEXEC);
        }
        // The stop request too: signalling it would end the parent's thread.
        if (adapter.stopEvent >= 0) {
            close(adapter.stopEvent);
            adapter.stopEvent = -1;
        }
        adapter.receiveRunning = false;
    }
    if (devNull >= 0) {
        close(devNull);
    }
    if (g_watchdogStop >= 0) {
        close(g_watchdogStop);
        g_watchdogStop = -1;
    }
    g_watchdogRunning = false;
}

} // namespace linnet
