// SPDX-License-Identifier: MIT
// The card's side of the stand-in network library's protocol: one answer per
// request, kept so a retried request is answered again without being done twice.
#include "sim.h"

#include <algorithm>

namespace cardsim {

void Simulator::SendReply(const std::vector<uint8_t>& reply) {
    // The counter runs only while --lose-replies is set. With 3, the third, sixth and every third
    // reply after are dropped, and repeats sent from the cache count too.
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
    // Unparseable frames and replies, which carry the reply bit, are ignored.
    if (!qorproto::ParseFrame(bytes, length, &f) || (f.header.op & qorproto::kReplyBit) != 0) {
        return;
    }
    const bool broadcast = f.dst == qorproto::kBroadcast;
    // Only Identify may be broadcast; any other broadcast request gets no answer.
    if (broadcast && f.header.op != qorproto::kIdentify) {
        return;
    }
    // A retry repeats the request byte for byte from the EtherType on.
    const uint8_t* request = bytes + qorproto::header::kEtherType;
    const size_t requestSize = qorproto::kHeaderSize - qorproto::header::kEtherType + f.length;
    const auto now = ReplyCache::Clock::now();
    for (Card& c : m_cards) {
        // A card answers only when addressed (or on broadcast) and when the request's card ID
        // matches its ID in force. One broadcast Identify can therefore draw replies from several
        // cards.
        if ((!broadcast && f.dst != c.mac) || c.params.IdInForce() != f.header.cardId) {
            continue;
        }
        // A cached reply for the same sender and bytes is sent again without acting a second time,
        // so a retried UartSend queues nothing new.
        if (const std::vector<uint8_t>* again = c.replies.Find(f.src, request, requestSize, now)) {
            Log("card%d <- %s seq=%u repeated: same reply again", c.index,
                qorproto::OpName(f.header.op), f.header.sequence);
            SendReply(*again);
            continue;
        }
        const QorAnswer a = Answer(c, f);
        // The reply copies the request's header, sequence included, adding the reply bit, the
        // answer's status and the card's ID in force. It goes back to the sender.
        qorproto::Header h = f.header;
        h.op = static_cast<uint8_t>(f.header.op | qorproto::kReplyBit);
        h.status = a.status;
        h.cardId = static_cast<uint8_t>(c.params.IdInForce());
        std::vector<uint8_t> reply =
            qorproto::BuildFrame(f.src, c.mac, h, a.payload.data(), a.payload.size());
        SendReply(reply);
        // Stored even when SendReply lost it on purpose, so the retry that follows gets this
        // reply.
        c.replies.Store(f.src, request, requestSize, std::move(reply), now);
    }
}

Simulator::QorAnswer Simulator::Answer(Card& card, const qorproto::Frame& f) {
    switch (f.header.op) {
    case qorproto::kIdentify:
        return OnIdentify(card, f);
    case qorproto::kReadParams:
    case qorproto::kWriteParams:
        return OnParams(card, f);
    case qorproto::kUartSend:
        return OnUartSend(card, f);
    case qorproto::kUartFetch:
        return OnUartFetch(card, f);
    // An unknown op still gets an answer: a status with an empty payload, cached like any other.
    default:
        Log("card%d <- unknown request 0x%02x", card.index, f.header.op);
        return {qorproto::kUnknownOp, {}};
    }
}

Simulator::QorAnswer Simulator::OnIdentify(Card& card, const qorproto::Frame& f) {
    Log("card%d <- Identify id=%u from %s", card.index, f.header.cardId,
        link::MacText(f.src).c_str());
    // The payload carries only the port count.
    return {qorproto::kOk, qorproto::IdentifyPayload(static_cast<uint8_t>(card.portCount))};
}

Simulator::QorAnswer Simulator::OnParams(Card& card, const qorproto::Frame& f) {
    const bool write = f.header.op == qorproto::kWriteParams;
    std::vector<qorproto::ParamRecord> records;
    if (!qorproto::DecodeParams(f, write, &records)) {
        return {qorproto::kMalformed, {}};
    }
    const uint8_t status = write ? card.params.Write(records) : card.params.Read(records);
    std::string text;
    for (const auto& r : records) {
        // For the log, the first word gives the low 16 bits and a second word the high 16, so
        // words 0x1234 and 0x0001 show as 70196.
        const uint32_t v =
            r.data[0] | (r.wordCount >= 2 ? static_cast<uint32_t>(r.data[1]) << 16 : 0u);
        text += " " + std::to_string(r.address) + "[" + std::to_string(r.index) +
                "]=" + std::to_string(v);
    }
    Log("card%d <- %s seq=%u%s: %s", card.index, qorproto::OpName(f.header.op), f.header.sequence,
        text.c_str(), qorproto::StatusName(status));
    // Writes and failed reads answer with the status alone; a successful read returns the records
    // as Read left them.
    if (write || status != qorproto::kOk) {
        return {status, {}};
    }
    return {status, qorproto::ParamsPayload(records.data(), records.size(), true)};
}

Simulator::QorAnswer Simulator::OnUartSend(Card& card, const qorproto::Frame& f) {
    qorproto::UartData send;
    if (!qorproto::DecodeUartSend(f, &send)) {
        return {qorproto::kMalformed, {}};
    }
    uint8_t status = qorproto::kOk;
    if (send.uart >= card.portCount) {
        status = qorproto::kNoSuchUart;
    } else if (const TxLine& tx = card.uarts[send.uart]->tx;
               tx.Waiting() + send.count > tx.Capacity()) {
        status = qorproto::kUartBusy; // all or nothing: the caller learns of it
    } else {
        QueueToLine(card, send.uart, send.bytes, send.count);
    }
    Log("card%d <- UartSend seq=%u uart=%d n=%zu: %s", card.index, f.header.sequence, send.uart,
        send.count, qorproto::StatusName(status));
    return {status, {}};
}

Simulator::QorAnswer Simulator::OnUartFetch(Card& card, const qorproto::Frame& f) {
    qorproto::UartData fetch;
    if (!qorproto::DecodeUartFetch(f, &fetch)) {
        return {qorproto::kMalformed, {}};
    }
    if (fetch.uart >= card.portCount) {
        return {qorproto::kNoSuchUart, {}};
    }
    // Pop returns at most fetch.count bytes, fewer or none when less is buffered, and the answer
    // is still kOk.
    const std::vector<uint8_t> got = card.uarts[fetch.uart]->rx.Pop(fetch.count);
    Log("card%d <- UartFetch seq=%u uart=%d max=%zu: %zu bytes", card.index, f.header.sequence,
        fetch.uart, fetch.count, got.size());
    return {qorproto::kOk, qorproto::UartBytesPayload(fetch.uart, got.data(), got.size())};
}

} // namespace cardsim
