// SPDX-License-Identifier: MIT
// libQORnet.so: the network library's 13 functions over raw Ethernet, with
// the request/reply protocol of qorproto.h on the adapter QOR_Open names.
#include "qornet.h"

#include "adapters.h"
#include "qorproto.h"

#include <langinfo.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qorproto::Mac;
using Clock = std::chrono::steady_clock;

// The user-interface thread waits for every call: a lost frame is retried,
// and a silent card costs at most kAttempts * kAttemptTimeout per call.
constexpr int kAttempts = 3;
constexpr auto kAttemptTimeout = std::chrono::milliseconds(50);

// State for one open adapter and card, shared through a shared_ptr by the handle map and by any
// call in progress. mu serialises every exchange on it, so concurrent calls on one handle never
// mix their frames or sequence numbers.
struct Connection {
    std::mutex mu;
    // Owned here: the destructor closes it. fd is only the capture's selectable descriptor and is
    // not closed separately.
    pcap_t* pcap = nullptr;
    int fd = -1;
    Mac self{};
    // Learned from the source of the Identify reply in QOR_Open; until then requests go to
    // broadcast.
    Mac card{};
    uint8_t cardId = 0;
    // Capped at 6 in QOR_Open; FindUart accepts UART numbers 0 to uartCount - 1.
    uint8_t uartCount = 0;
    // Advanced once per request, not per retry, and wraps from 65535 to 0 as a uint16_t.
    uint16_t sequence = 0;

    ~Connection() {
        if (pcap != nullptr) {
            pcap_close(pcap);
        }
    }
};

std::mutex g_mu;
// Handle to connection. A call copies the shared_ptr out under g_mu and then works on the
// connection with g_mu released.
std::map<QOR_HANDLE, std::shared_ptr<Connection>> g_connections;
uintptr_t g_lastHandle = 0; // handles are never reused

// Returns a copy of the shared_ptr, so the connection outlives a QOR_Close racing with this call;
// null for an unknown or closed handle.
std::shared_ptr<Connection> Find(QOR_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_connections.find(h);
    return it == g_connections.end() ? nullptr : it->second;
}

bool ReadMac(const std::string& name, Mac* mac) {
    // Any socket serves for the SIOCGIFHWADDR query; it is closed on both paths before returning.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    ifreq ifr{};
    // ifr is zero-filled and at most size - 1 bytes are copied, so the name stays terminated; a
    // longer name is cut.
    std::strncpy(ifr.ifr_name, name.c_str(), sizeof ifr.ifr_name - 1);
    const bool ok = ioctl(sock, SIOCGIFHWADDR, &ifr) == 0;
    close(sock);
    if (ok) {
        std::memcpy(mac->data(), ifr.ifr_hwaddr.sa_data, 6);
    }
    return ok;
}

pcap_t* OpenCapture(const std::string& name) {
    char err[PCAP_ERRBUF_SIZE] = {};
    // pcap_create leaves the handle inactive, so the pcap_set_* options must come before
    // pcap_activate. The datalink, direction and compile steps need it active, and the && chain
    // keeps that order.
    pcap_t* p = pcap_create(name.c_str(), err);
    if (p == nullptr) {
        return nullptr;
    }
    bpf_program prog{};
    // Immediate mode: without it every reply waits for the read timeout.
    const bool ok = pcap_set_snaplen(p, 2048) == 0 && pcap_set_promisc(p, 0) == 0 &&
                    pcap_set_timeout(p, 10) == 0 && pcap_set_immediate_mode(p, 1) == 0 &&
                    pcap_activate(p) >= 0 && pcap_datalink(p) == DLT_EN10MB &&
                    pcap_setdirection(p, PCAP_D_IN) == 0 &&
                    pcap_compile(p, &prog, "ether proto 0x88b5", 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok) {
        pcap_close(p);
        return nullptr;
    }
    // The compiled program is freed on both outcomes, once pcap_setfilter has been tried.
    const bool filtered = pcap_setfilter(p, &prog) == 0;
    pcap_freecode(&prog);
    // Non-blocking mode makes pcap_next_ex return 0 instead of waiting; Exchange does its waiting
    // with poll on the selectable descriptor.
    if (!filtered || pcap_setnonblock(p, 1, err) != 0 || pcap_get_selectable_fd(p) < 0) {
        pcap_close(p);
        return nullptr;
    }
    return p;
}

// One request and its reply, retried on loss. The reply must come from the
// card (any card for Identify), answer this operation and sequence number,
// and carry the card ID asked for.
int Exchange(Connection& c, uint8_t op, const std::vector<uint8_t>& payload, qorproto::Frame* reply,
             std::vector<uint8_t>* storage) {
    qorproto::Awaited awaited;
    awaited.op = op;
    // Every retry resends this same frame with one sequence number, so a late reply to the first
    // send still satisfies a later attempt.
    awaited.sequence = c.sequence++;
    awaited.cardId = c.cardId;
    awaited.self = c.self;
    awaited.card = c.card;
    awaited.anyCard = op == qorproto::kIdentify;
    qorproto::Header h;
    h.op = op;
    h.sequence = awaited.sequence;
    h.cardId = c.cardId;
    const std::vector<uint8_t> frame = qorproto::BuildFrame(
        awaited.anyCard ? qorproto::kBroadcast : c.card, c.self, h, payload.data(), payload.size());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A send failure ends the call at once with no retry; only a missing reply is retried.
        if (pcap_sendpacket(c.pcap, frame.data(), static_cast<int>(frame.size())) != 0) {
            return QOR_ERR_SEND;
        }
        const auto deadline = Clock::now() + kAttemptTimeout;
        for (;;) {
            pcap_pkthdr* ph = nullptr;
            const u_char* data = nullptr;
            // Drains every frame already captured before sleeping. A return other than 1 (no
            // packet, or an error) falls through to the deadline check.
            while (pcap_next_ex(c.pcap, &ph, &data) == 1) {
                qorproto::Frame f;
                if (!qorproto::ParseFrame(data, ph->caplen, &f) ||
                    !qorproto::IsReplyTo(f, awaited)) {
                    continue; // stale reply, another host's traffic, another card
                }
                // libpcap's data pointer is only good until the next pcap_next_ex. The frame is
                // copied into the caller's storage and parsed again so reply->payload points
                // there, and storage must outlive any use of reply.
                storage->assign(data, data + ph->caplen);
                qorproto::ParseFrame(storage->data(), storage->size(), reply);
                // A matching reply with a non-ok status counts as answered and is not retried.
                return reply->header.status == qorproto::kOk ? 0 : QOR_ERR_REFUSED;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd pfd{c.fd, POLLIN, 0};
            // poll's result is not checked: a wake, a timeout or an error all lead back to
            // draining and the deadline test.
            poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        }
    }
    return QOR_ERR_NO_REPLY;
}

// Caller must pass n >= 0 and at least n readable records. All four data words are copied,
// whatever wordCount says.
std::vector<qorproto::ParamRecord> ToWire(const QOR_ParamRecord* records, int n) {
    std::vector<qorproto::ParamRecord> out(static_cast<size_t>(n));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].address = records[i].address;
        out[i].index = records[i].index;
        out[i].wordCount = records[i].wordCount;
        std::copy(std::begin(records[i].data), std::end(records[i].data), out[i].data);
    }
    return out;
}

// Reads or writes records, up to kMaxParamsPerFrame per exchange, stopping at
// the first exchange that fails. A read puts the data words into `read`; a
// write passes null.
int ParamExchanges(Connection& c, const QOR_ParamRecord* records, int count,
                   QOR_ParamRecord* read) {
    const bool write = read == nullptr;
    // Chunks of kMaxParamsPerFrame: 250 records go as 100, 100 and 50. A failure in a later chunk
    // leaves earlier chunks' writes applied on the card.
    for (int at = 0; at < count; at += static_cast<int>(qorproto::kMaxParamsPerFrame)) {
        const int n = std::min(count - at, static_cast<int>(qorproto::kMaxParamsPerFrame));
        const std::vector<qorproto::ParamRecord> wire = ToWire(records + at, n);
        const std::vector<uint8_t> payload =
            qorproto::ParamsPayload(wire.data(), wire.size(), write);
        qorproto::Frame reply;
        std::vector<uint8_t> storage;
        const uint8_t op = write ? qorproto::kWriteParams : qorproto::kReadParams;
        if (int r = Exchange(c, op, payload, &reply, &storage); r != 0) {
            return r;
        }
        if (write) {
            continue;
        }
        // TakeReadReply copies address, index and word count from the request and only data words
        // from the reply. Only the data words are copied on to read, at the chunk's offset.
        std::vector<qorproto::ParamRecord> got(wire.size());
        if (!qorproto::TakeReadReply(reply, wire.data(), wire.size(), got.data())) {
            return QOR_ERR_REPLY;
        }
        for (size_t i = 0; i < got.size(); ++i) {
            std::copy(std::begin(got[i].data), std::end(got[i].data),
                      read[static_cast<size_t>(at) + i].data);
        }
    }
    return 0;
}

int ReadParams(Connection& c, QOR_ParamRecord* records, int count) {
    // Filled into a copy first: a failed read changes none of the caller's records.
    std::vector<QOR_ParamRecord> result(records, records + count);
    // result starts as a copy of records, so each record's address, index and wordCount stay as
    // given. On count 0 no exchange happens and 0 is returned.
    const int r = ParamExchanges(c, records, count, result.data());
    if (r == 0) {
        std::copy(result.begin(), result.end(), records);
    }
    return r;
}

int WriteParams(Connection& c, const QOR_ParamRecord* records, int count) {
    return ParamExchanges(c, records, count, nullptr);
}

// QOR_SetMulParam and QOR_GetMulParam: the checks, then the exchanges under
// the connection's lock.
int MulParam(QOR_HANDLE handle, QOR_ParamRecord* records, int count, bool write) {
    // count 0 with non-null records is accepted and only needs a valid handle.
    if (records == nullptr || count < 0) {
        return QOR_ERR_ARGUMENT;
    }
    auto c = Find(handle);
    if (!c) {
        return QOR_ERR_HANDLE;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    return write ? WriteParams(*c, records, count) : ReadParams(*c, records, count);
}

bool ValidAddress(int address, int index) {
    // Both must fit the 16-bit wire fields; -1 or 0x10000 is rejected before any frame is sent.
    return address >= 0 && address <= 0xFFFF && index >= 0 && index <= 0xFFFF;
}

// One parameter, read or written by `exchange` under the connection's lock.
template <typename Exchange>
int OneParam(QOR_HANDLE handle, int address, int index, uint16_t words, Exchange exchange) {
    if (!ValidAddress(address, index)) {
        return QOR_ERR_ARGUMENT;
    }
    auto c = Find(handle);
    if (!c) {
        return QOR_ERR_HANDLE;
    }
    // Zero-initialised, so data words the exchange does not fill stay 0.
    QOR_ParamRecord r{};
    r.address = static_cast<uint16_t>(address);
    r.index = static_cast<uint16_t>(index);
    r.wordCount = words;
    std::lock_guard<std::mutex> lock(c->mu);
    return exchange(*c, r);
}

int ReadOne(QOR_HANDLE handle, int address, int index, uint16_t words, uint32_t* value) {
    return OneParam(handle, address, index, words, [&](Connection& c, QOR_ParamRecord& r) {
        const int res = ReadParams(c, &r, 1);
        if (res == 0) {
            *value = r.data[0] | (words >= 2 ? static_cast<uint32_t>(r.data[1]) << 16 : 0u);
        }
        return res;
    });
}

int WriteOne(QOR_HANDLE handle, int address, int index, uint16_t words, uint32_t value) {
    return OneParam(handle, address, index, words, [&](Connection& c, QOR_ParamRecord& r) {
        // Both halves are always filled; wordCount tells the card how many count. QOR_SetParam16
        // has already masked off the high half.
        r.data[0] = static_cast<uint16_t>(value);
        r.data[1] = static_cast<uint16_t>(value >> 16);
        return WriteParams(c, &r, 1);
    });
}

// A 16- or 32-bit parameter into *value, which changes only on success.
template <typename T> int ReadInto(QOR_HANDLE handle, int address, int index, T* value) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    if (value == nullptr) {
        return QOR_ERR_ARGUMENT;
    }
    uint32_t v = 0;
    // sizeof(T) / 2 gives the word count: 1 for a 16-bit T, 2 for a 32-bit one.
    const int r = ReadOne(handle, address, index, sizeof(T) / 2, &v);
    if (r == 0) {
        *value = static_cast<T>(v);
    }
    return r;
}

// The open connection behind handle, when uart is one of its card's UARTs.
int FindUart(QOR_HANDLE handle, int uart, std::shared_ptr<Connection>* c) {
    *c = Find(handle);
    // *c is set even when the UART number is then rejected; callers only use it on a 0 result.
    if (!*c) {
        return QOR_ERR_HANDLE;
    }
    return uart >= 0 && uart < (*c)->uartCount ? 0 : QOR_ERR_ARGUMENT;
}

} // namespace

extern "C" {

int QOR_FindNetCard(char* names, int* count) {
    // names must have room for one QOR_ADAPTER_NAME_SIZE slot per adapter found. *count is zeroed
    // first, so a failed listing reports none.
    if (names == nullptr || count == nullptr) {
        return QOR_ERR_ARGUMENT;
    }
    *count = 0;
    std::vector<std::string> list;
    if (!qornet::ListAdapters(&list)) {
        return QOR_ERR_ADAPTER;
    }
    // The caller's character set is the locale's; it never sees UTF-8 it cannot show.
    const char* codeset = nl_langinfo(CODESET);
    // Slot i holds adapter i. QOR_Open lists adapters again and picks by position, so an index
    // from here holds only while the adapter list stays the same.
    for (size_t i = 0; i < list.size(); ++i) {
        char* slot = names + i * QOR_ADAPTER_NAME_SIZE;
        std::memset(slot, 0, QOR_ADAPTER_NAME_SIZE);
        const std::string name = qornet::ToCodeset(list[i], codeset, QOR_ADAPTER_NAME_SIZE - 1);
        // At most QOR_ADAPTER_NAME_SIZE - 1 bytes: the zeroed slot ends the name.
        std::copy(name.begin(), name.end(), slot);
    }
    *count = static_cast<int>(list.size());
    return 0;
}

int QOR_Open(QOR_HANDLE* handle, int adapter, int cardId) {
    // *handle is cleared before the other checks, so every failure returns a null handle.
    if (handle == nullptr) {
        return QOR_ERR_ARGUMENT;
    }
    *handle = nullptr;
    if (cardId < 0 || cardId > QOR_MAX_CARD_ID) {
        return QOR_ERR_ARGUMENT;
    }
    std::vector<std::string> list;
    if (!qornet::ListAdapters(&list) || adapter < 0 || adapter >= static_cast<int>(list.size())) {
        return QOR_ERR_ADAPTER;
    }
    const std::string& name = list[static_cast<size_t>(adapter)];
    // On every failure return below, c is the only owner and its destructor closes any capture
    // already opened.
    auto c = std::make_shared<Connection>();
    c->cardId = static_cast<uint8_t>(cardId);
    // A fresh sequence number per connection, so a card never takes a new
    // request for the retry of an old connection's one.
    if (getrandom(&c->sequence, sizeof c->sequence, 0) != sizeof c->sequence) {
        // Fallback when getrandom fails or returns short: the low 16 bits of the steady clock
        // count.
        c->sequence = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
    }
    c->pcap = OpenCapture(name);
    if (c->pcap == nullptr || !ReadMac(name, &c->self)) {
        return QOR_ERR_ADAPTER;
    }
    // Must be set before the Identify exchange, which polls it.
    c->fd = pcap_get_selectable_fd(c->pcap);
    qorproto::Frame reply;
    std::vector<uint8_t> storage;
    uint8_t uarts = 0;
    // Identify is broadcast and accepts a reply from any MAC; a missing, refused or undecodable
    // reply all give QOR_ERR_NO_CARD.
    if (Exchange(*c, qorproto::kIdentify, {}, &reply, &storage) != 0 ||
        !qorproto::DecodeIdentify(reply, &uarts)) {
        return QOR_ERR_NO_CARD;
    }
    c->card = reply.src;
    c->uartCount = std::min<uint8_t>(uarts, 6);
    // g_mu is taken only here, so the up to 150 ms Identify wait does not block other connections'
    // calls.
    std::lock_guard<std::mutex> lock(g_mu);
    // The counter starts at 1, so no handle is null, and it only grows, so a closed handle never
    // names a later connection.
    const auto h = reinterpret_cast<QOR_HANDLE>(++g_lastHandle);
    g_connections.emplace(h, std::move(c));
    *handle = h;
    return 0;
}

int QOR_Close(QOR_HANDLE handle) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_connections.find(handle);
        if (it == g_connections.end()) {
            return QOR_ERR_HANDLE;
        }
        // The map's reference is dropped; the connection and its capture are destroyed when c and
        // any copies held by running calls go away.
        c = std::move(it->second);
        g_connections.erase(it);
    }
    // A call still running on another thread keeps the capture until it ends.
    return 0;
}

int QOR_SetMulParam(QOR_HANDLE handle, QOR_ParamRecord* records, int count, int /*reserved*/) {
    return MulParam(handle, records, count, true);
}

int QOR_GetMulParam(QOR_HANDLE handle, QOR_ParamRecord* records, int count) {
    return MulParam(handle, records, count, false);
}

int QOR_SetParam16(QOR_HANDLE handle, int address, int value, int index, int /*reserved*/) {
    // Accepts both signed and unsigned 16-bit ranges: -1 is sent as 0xFFFF, 65535 as 0xFFFF too.
    if (value < -0x8000 || value > 0xFFFF) {
        return QOR_ERR_ARGUMENT;
    }
    return WriteOne(handle, address, index, 1, static_cast<uint32_t>(value) & 0xFFFF);
}

int QOR_SetParam32(QOR_HANDLE handle, int address, uint32_t value, int index, int /*reserved*/) {
    return WriteOne(handle, address, index, 2, value);
}

int QOR_GetParam16(QOR_HANDLE handle, int address, uint16_t* value, int index) {
    return ReadInto(handle, address, index, value);
}

int QOR_GetParam32(QOR_HANDLE handle, int address, uint32_t* value, int index) {
    return ReadInto(handle, address, index, value);
}

int QOR_GetParamBit(QOR_HANDLE handle, int address, int bit, int* value, int index) {
    // Only bits 0 to 15 exist in one word.
    if (value == nullptr || bit < 0 || bit > 15) {
        return QOR_ERR_ARGUMENT;
    }
    uint32_t v = 0;
    const int r = ReadOne(handle, address, index, 1, &v);
    if (r == 0) {
        *value = static_cast<int>((v >> bit) & 1u);
    }
    return r;
}

int QOR_SetParamBit(QOR_HANDLE handle, int address, int bit, int value, int index,
                    int /*reserved*/) {
    // Arguments are checked before the handle, so bad arguments report QOR_ERR_ARGUMENT even on a
    // closed handle.
    if (bit < 0 || bit > 15 || !ValidAddress(address, index)) {
        return QOR_ERR_ARGUMENT;
    }
    auto c = Find(handle);
    if (!c) {
        return QOR_ERR_HANDLE;
    }
    // Read, change one bit, write back, with no other call in between.
    std::lock_guard<std::mutex> lock(c->mu);
    QOR_ParamRecord r{};
    r.address = static_cast<uint16_t>(address);
    r.index = static_cast<uint16_t>(index);
    r.wordCount = 1;
    if (int res = ReadParams(*c, &r, 1); res != 0) {
        return res;
    }
    const uint16_t mask = static_cast<uint16_t>(1u << bit);
    // With bit 3 and data 0x00F0, value 1 writes 0x00F8 and value 0 writes 0x00F0. Any non-zero
    // value sets the bit.
    r.data[0] = static_cast<uint16_t>(value != 0 ? (r.data[0] | mask) : (r.data[0] & ~mask));
    return WriteParams(*c, &r, 1);
}

int QOR_SendUartData(QOR_HANDLE handle, int uart, const unsigned char* data, int count) {
    // count 0 with null data is allowed and sends nothing once the handle and UART check pass.
    if (count < 0 || (count > 0 && data == nullptr)) {
        return QOR_ERR_ARGUMENT;
    }
    std::shared_ptr<Connection> c;
    if (int r = FindUart(handle, uart, &c); r != 0) {
        return r;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    // Chunks of kMaxUartChunk: 2500 bytes go as 1024, 1024 and 452. A failure stops the call with
    // the earlier chunks already sent.
    for (int at = 0; at < count; at += static_cast<int>(qorproto::kMaxUartChunk)) {
        const int n = std::min(count - at, static_cast<int>(qorproto::kMaxUartChunk));
        const std::vector<uint8_t> payload = qorproto::UartBytesPayload(
            static_cast<uint8_t>(uart), data + at, static_cast<size_t>(n));
        qorproto::Frame reply;
        std::vector<uint8_t> storage;
        if (int r = Exchange(*c, qorproto::kUartSend, payload, &reply, &storage); r != 0) {
            return r;
        }
    }
    return 0;
}

int QOR_GetUartData(QOR_HANDLE handle, int uart, unsigned char* buffer, int requested,
                    int* delivered) {
    if (delivered == nullptr || buffer == nullptr || requested < 0) {
        return QOR_ERR_ARGUMENT;
    }
    *delivered = 0;
    std::shared_ptr<Connection> c;
    if (int r = FindUart(handle, uart, &c); r != 0) {
        return r;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    int got = 0;
    // Requests at most kMaxUartChunk per exchange. With requested 3000 and a card that returns
    // 1024 and then 300, two exchanges deliver 1324.
    while (got < requested) {
        const int ask = std::min(requested - got, static_cast<int>(qorproto::kMaxUartChunk));
        const std::vector<uint8_t> payload =
            qorproto::UartFetchPayload(static_cast<uint8_t>(uart), static_cast<uint16_t>(ask));
        qorproto::Frame reply;
        std::vector<uint8_t> storage;
        const int r = Exchange(*c, qorproto::kUartFetch, payload, &reply, &storage);
        const uint8_t* bytes = nullptr;
        size_t taken = 0;
        if (r != 0 || !qorproto::TakeFetchReply(reply, static_cast<uint8_t>(uart),
                                                static_cast<size_t>(ask), &bytes, &taken)) {
            // Bytes already taken from the card are handed over, not lost.
            if (got > 0) {
                break;
            }
            // A valid reply that fails TakeFetchReply has r == 0 and becomes QOR_ERR_REPLY.
            return r != 0 ? r : QOR_ERR_REPLY;
        }
        const int n = static_cast<int>(taken);
        // TakeFetchReply caps taken at ask, so the copy stays within requested bytes of buffer.
        std::memcpy(buffer + got, bytes, taken);
        got += n;
        if (n < ask) {
            break; // the card has nothing more
        }
    }
    *delivered = got;
    return 0;
}

} // extern "C"
