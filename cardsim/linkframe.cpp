// SPDX-License-Identifier: MIT
#include "linkframe.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace cardsim::link {

namespace {

using lebytes::Reader;
using lebytes::Writer;

// Header fields every card frame carries, then its checksum.
void PutHeader(std::vector<uint8_t>& f, const Mac& dst, const Mac& src, uint16_t sequence,
               uint16_t kind, uint16_t count) {
    // The checksum goes in last because it sums header words 0 to 14 (bytes 0 to 29), so every
    // other header field must already hold its final value; bytes 22 to 29 are never written here
    // and are summed as the zeros Blank left in them.
    Writer w(f);
    w.MacAt(header::kDst, dst);
    w.MacAt(header::kSrc, src);
    // The EtherType is the one big-endian field: its high byte goes first, so 0xA55A lands as A5
    // at offset 12 and 5A at 13.
    w.U8(header::kEtherType, static_cast<uint8_t>(kEtherType >> 8));
    w.U8(header::kEtherType + 1, static_cast<uint8_t>(kEtherType));
    w.U16(header::kMagic, kMagic);
    w.U16(header::kSequence, sequence);
    w.U16(header::kKind, kind);
    w.U16(header::kCount, count);
    w.U16(header::kChecksum, WordSum(f.data(), header::kSummedWords));
}

// The one record of a card frame; its data are already in place.
void PutRecordHead(std::vector<uint8_t>& f, uint16_t code, size_t length) {
    Writer w(f);
    // The record head sits right after the 32-byte header, and its data start at kFirstData (40);
    // head bytes 4 and 5 stay zero.
    w.U16(kHeaderSize + record::kCode, code);
    w.U16(kHeaderSize + record::kLength, static_cast<uint32_t>(length));
    // A host verifies floor(length / 2) words: an odd trailing byte is not counted.
    w.U16(kHeaderSize + record::kChecksum, WordSum(&f[kFirstData], length / 2));
}

// A card frame of one record with `length` data bytes, padded to the minimum.
std::vector<uint8_t> Blank(size_t length) {
    // Zero-filled, because padding and unwritten header bytes are counted by the checksums; for
    // example, 9 data bytes give max(60, 49) = 60 bytes, and a CardStatus gives 40 + 168 = 208.
    return std::vector<uint8_t>(std::max(kMinFrame, kFirstData + length), 0);
}

// Indexed by RecordCode value, so the names must stay in the enum's order, 0 to 7.
constexpr const char* kRecordNames[] = {"CardStatus", "PortConfig",    "PortInterval",
                                        "PortSend",   "PortData",      "StatusAck",
                                        "PortMode",   "SendStatusList"};

} // namespace

const char* RecordName(uint16_t code) {
    // A code of 8 or above has no name here.
    return code < std::size(kRecordNames) ? kRecordNames[code] : "raw record";
}

const char* ParseResultName(ParseResult r) {
    switch (r) {
    case ParseResult::Ok:
        return "ok";
    case ParseResult::TooShort:
        return "too short";
    case ParseResult::NotOurs:
        return "wrong EtherType or magic";
    case ParseResult::HeaderChecksum:
        return "header checksum mismatch";
    case ParseResult::RecordTruncated:
        return "record beyond frame end";
    case ParseResult::DataChecksum:
        return "data checksum mismatch";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Summing in 32 bits and then truncating gives the same result as a wrapping 16-bit sum: 0xFFFF +
// 0x0002 = 0x10001, which becomes 0x0001.
uint16_t WordSum(const uint8_t* p, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        sum += Load16(p + 2 * i);
    }
    return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> BuildCardStatus(const Mac& dst, const Mac& src, uint16_t sequence,
                                     const CardStatus& s) {
    // The data are written first, then the header and record head, because PutRecordHead sums the
    // data already in place.
    std::vector<uint8_t> f = Blank(kCardStatusLength);
    Writer w(f);
    // For example, the baud of port 2 lands at 40 + 64 + 2 * 4 = 112.
    auto at = [](size_t field, size_t index, size_t width) {
        return kFirstData + field + index * width;
    };
    w.U32(at(cardstatus::kPortCount, 0, 4), static_cast<uint32_t>(s.portCount));
    for (size_t i = 0; i < std::size(s.info); ++i) {
        w.U32(at(cardstatus::kInfo, i, 4), s.info[i]);
    }
    // All six port slots are written whatever portCount says.
    for (size_t k = 0; k < static_cast<size_t>(kMaxPorts); ++k) {
        const PortSettings& p = s.ports[k];
        w.U16(at(cardstatus::kStopBits, k, 2), p.stopBits);
        w.U16(at(cardstatus::kDataBits, k, 2), p.dataBits);
        w.U16(at(cardstatus::kParity, k, 2), p.parity);
        w.U32(at(cardstatus::kBaud, k, 4), p.baud);
        w.U32(at(cardstatus::kInterval, k, 4), p.interval);
        w.U32(at(cardstatus::kSendStatus, k, 4), s.sendStatus[k]);
    }
    for (size_t i = 0; i < std::size(s.tag); ++i) {
        w.U32(at(cardstatus::kTag, i, 4), s.tag[i]);
    }
    PutHeader(f, dst, src, sequence, kDataFrame, 1);
    PutRecordHead(f, kCardStatus, kCardStatusLength);
    return f;
}

std::vector<uint8_t> BuildPortData(const Mac& dst, const Mac& src, uint16_t sequence, uint16_t port,
                                   const uint8_t* data, size_t n) {
    // A longer send is cut to 1024 bytes without notice; n = 5 gives a record length of 9 and a
    // 60-byte frame.
    n = std::min(n, kMaxPortBytes);
    const size_t length = portbytes::kBytes + n;
    std::vector<uint8_t> f = Blank(length);
    Writer w(f);
    w.U16(kFirstData + portbytes::kPort, port);
    w.U16(kFirstData + portbytes::kCount, static_cast<uint32_t>(n));
    w.Bytes(kFirstData + portbytes::kBytes, data, n);
    PutHeader(f, dst, src, sequence, kDataFrame, 1);
    PutRecordHead(f, kPortData, length);
    return f;
}

std::vector<uint8_t> BuildSendStatusList(const Mac& dst, const Mac& src, uint16_t sequence,
                                         const std::vector<SendStatusEntry>& entries) {
    // No entries gives a length of 0, a 60-byte frame, a count of 0 and a record checksum of 0,
    // since no words are summed.
    const size_t length = sendstatus::kEntrySize * entries.size();
    std::vector<uint8_t> f = Blank(length);
    Writer w(f);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = kFirstData + sendstatus::kEntrySize * i;
        w.U32(at + sendstatus::kPort, entries[i].port);
        w.U32(at + sendstatus::kStatus, entries[i].status);
    }
    // In this frame kind the count field holds the number of entries.
    PutHeader(f, dst, src, sequence, kSendStatusFrame, static_cast<uint16_t>(entries.size()));
    PutRecordHead(f, kSendStatusList, length);
    return f;
}

ParseResult ParseFrame(const uint8_t* frame, size_t length, Frame* out) {
    // Cleared first, so that after a failure records holds only the records checked before the bad
    // one.
    out->records.clear();
    const Reader in(frame, length);
    // The header checks below read fixed offsets up to 31, so at least 32 bytes are needed.
    if (length < kHeaderSize) {
        return ParseResult::TooShort;
    }
    if (in.U8(header::kEtherType) != (kEtherType >> 8) ||
        in.U8(header::kEtherType + 1) != (kEtherType & 0xFF) || in.U16(header::kMagic) != kMagic) {
        return ParseResult::NotOurs;
    }
    if (WordSum(frame, header::kSummedWords) != in.U16(header::kChecksum)) {
        return ParseResult::HeaderChecksum;
    }
    out->dst = in.MacAt(header::kDst);
    out->src = in.MacAt(header::kSrc);
    out->sequence = in.U16(header::kSequence);
    out->kind = in.U16(header::kKind);
    // The record count comes from the frame itself; a count larger than the records present ends
    // in RecordTruncated.
    out->recordCount = in.U16(header::kCount);
    size_t at = kHeaderSize;
    for (unsigned i = 0; i < out->recordCount; ++i) {
        // A head that runs past the captured bytes is caught below by head.Short().
        const Reader head = in.Sub(at, kRecordHeadSize);
        Record r;
        r.code = head.U16(record::kCode);
        r.length = head.U16(record::kLength);
        const size_t dataAt = at + kRecordHeadSize;
        // Null when the stated length reaches beyond the frame.
        r.data = in.Bytes(dataAt, r.length);
        if (head.Short() || r.data == nullptr) {
            return ParseResult::RecordTruncated;
        }
        // For length 5, this sums bytes 0 to 3 as two words, then adds byte 4 as a low byte paired
        // with the byte after it as a high byte.
        uint32_t sum = WordSum(r.data, r.length / 2);
        if (r.length % 2 != 0) {
            // The host's sum takes in the byte after the data; absent reads as zero.
            const size_t last = dataAt + r.length - 1;
            sum += static_cast<uint32_t>(in.U8(last) | (in.U8(last + 1) << 8));
        }
        // Compared only in its low 16 bits, matching the wrapping sum.
        if (static_cast<uint16_t>(sum) != head.U16(record::kChecksum)) {
            return ParseResult::DataChecksum;
        }
        out->records.push_back(r);
        // The next record's head follows the data directly, with no alignment padding, even after
        // an odd length.
        at = dataAt + r.length;
    }
    return ParseResult::Ok;
}

bool DecodePortConfig(const Record& r, PortConfigCmd* out) {
    // The fields are read first and Short() is checked once at the end, so out is written even
    // when false is returned and must then be ignored.
    const Reader d(r.data, r.length);
    out->port = d.U16(portconfig::kPort);
    out->stopBits = d.U16(portconfig::kStopBits);
    out->dataBits = d.U16(portconfig::kDataBits);
    out->parity = d.U16(portconfig::kParity);
    out->baud = d.U32(portconfig::kBaud);
    // A valid PortConfig needs at least 12 data bytes, since baud ends at offset 12.
    return !d.Short();
}

bool DecodePortWord(const Record& r, PortWordCmd* out) {
    const Reader d(r.data, r.length);
    // Unlike PortConfig and PortSend, the port here is a 32-bit word.
    out->port = d.U32(portword::kPort);
    out->value = d.U32(portword::kValue);
    return !d.Short();
}

bool DecodePortSend(const Record& r, PortSendCmd* out) {
    const Reader d(r.data, r.length);
    out->port = d.U16(portbytes::kPort);
    out->count = d.U16(portbytes::kCount);
    // bytes points into the record's data, which point into the parsed frame, so it is valid only
    // while that frame buffer lives.
    out->bytes = d.Bytes(portbytes::kBytes, out->count);
    // A count above 1024 is refused even when that many bytes are present.
    return !d.Short() && out->count <= kMaxPortBytes;
}

std::string MacText(const Mac& m) {
    // Seventeen characters plus the terminating NUL.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return buf;
}

std::string HexText(const uint8_t* p, size_t n, size_t limit) {
    std::string s;
    // Two hex digits, a space and the NUL.
    char buf[4];
    for (size_t i = 0; i < n && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", p[i]);
        s += buf;
    }
    // Past the limit, "..." follows the last space; otherwise the trailing space is dropped, so 3
    // bytes give "01 02 03" and 0 bytes give "".
    if (n > limit) {
        s += "...";
    } else if (!s.empty()) {
        s.pop_back();
    }
    return s;
}

} // namespace cardsim::link
