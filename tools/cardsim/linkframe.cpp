/*
 * Builds outgoing card link frames, parses incoming ones, and provides name and hex helpers for
 * logging. Each builder zero-fills a vector and writes its record data at byte 40. It then calls
 * PutHeader and PutRecordHead, which checksum bytes that are already in place, so the data must be
 * written before those two calls. ParseFrame checks the fixed header, then walks the records one
 * after another, leaving each record's data pointer aimed into the caller's buffer. The Decode
 * functions then read one parsed record into a command struct after checking its length.
 */
#include "linkframe.h"

#include <algorithm>
#include <cstdio>

namespace cardsim::link {

namespace {

// Header fields every card frame carries; the checksum covers bytes 0..29.
void PutHeader(std::vector<uint8_t>& f, const Mac& dst, const Mac& src, uint16_t sequence,
               uint16_t kind, uint16_t count) {
    // Bytes 0..11 are the destination and source MACs; bytes 12..13 are the EtherType bytes that
    // ParseFrame checks first.
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = 0xA5;
    f[13] = 0x5A;
    Store16(&f[14], kMagic);
    Store16(&f[16], sequence);
    Store16(&f[18], kind);
    Store16(&f[20], count);
    // The sum runs over the 15 words at bytes 0..29, so every field above must be stored first.
    // Bytes 22..29 stay as the caller left them, which is zero in every builder here.
    Store16(&f[30], WordSum(f.data(), 15));
}

// Writes the head of the record at byte 32 and sums its data, already in place at byte 40; bytes
// 36..37 are left untouched. Example: length 7 sums the three words at 40..45, leaving byte 46
// out.
void PutRecordHead(std::vector<uint8_t>& f, uint16_t code, size_t length) {
    Store16(&f[32], code);
    Store16(&f[34], static_cast<uint32_t>(length));
    // A host verifies floor(length / 2) words: an odd trailing byte is not counted.
    Store16(&f[38], WordSum(&f[40], length / 2));
}

} // namespace

// Unknown codes fall back to a generic label so a log line always has a name.
const char* RecordName(uint16_t code) {
    switch (code) {
    case kCardStatus:
        return "CardStatus";
    case kPortConfig:
        return "PortConfig";
    case kPortInterval:
        return "PortInterval";
    case kPortSend:
        return "PortSend";
    case kPortData:
        return "PortData";
    case kStatusAck:
        return "StatusAck";
    case kPortMode:
        return "PortMode";
    case kSendStatusList:
        return "SendStatusList";
    default:
        return "raw record";
    }
}

const char* ParseResultName(ParseResult r) {
    switch (r) {
    case ParseResult::kOk:
        return "ok";
    case ParseResult::kTooShort:
        return "too short";
    case ParseResult::kNotOurs:
        return "wrong EtherType or magic";
    case ParseResult::kHeaderChecksum:
        return "header checksum mismatch";
    case ParseResult::kRecordTruncated:
        return "record beyond frame end";
    case ParseResult::kDataChecksum:
        return "data checksum mismatch";
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "?";
}

// Adds the 16-bit words read by Load16 and keeps the low 16 bits of the total, so carries out of
// bit 15 are dropped: words 0xFFFF and 0x0002 give 0x0001. Zero words give 0.
uint16_t WordSum(const uint8_t* p, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        sum += Load16(p + 2 * i);
    }
    return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> BuildCardStatus(const Mac& dst, const Mac& src, uint16_t sequence,
                                     const CardStatus& s) {
    // Zero-filled, so every data byte not written below goes out as zero.
    std::vector<uint8_t> f(kHeaderSize + kRecordHeadSize + kCardStatusLength, 0);
    uint8_t* d = &f[40];
    Store32(d + 0, static_cast<uint32_t>(s.portCount));
    for (int i = 0; i < 3; ++i) {
        Store32(d + 4 + 4 * i, s.info[i]);
    }
    // Each setting has its own array indexed by port. The 2-byte arrays are 12 bytes apart, room
    // for six ports each, and the baud and interval arrays are 24 bytes apart.
    for (int k = 0; k < kMaxPorts; ++k) {
        const PortSettings& p = s.ports[k];
        Store16(d + 28 + 2 * k, p.stopBits);
        Store16(d + 40 + 2 * k, p.dataBits);
        Store16(d + 52 + 2 * k, p.parity);
        Store32(d + 64 + 4 * k, p.baud);
        Store32(d + 88 + 4 * k, p.interval);
        Store32(d + 136 + 4 * k, s.sendStatus[k]);
    }
    Store32(d + 160, s.tag[0]);
    Store32(d + 164, s.tag[1]);
    PutHeader(f, dst, src, sequence, kDataFrame, 1);
    PutRecordHead(f, kCardStatus, kCardStatusLength);
    return f;
}

std::vector<uint8_t> BuildPortData(const Mac& dst, const Mac& src, uint16_t sequence, uint16_t port,
                                   const uint8_t* data, size_t n) {
    // Data beyond kMaxPortBytes is cut off, not sent in a second frame. The record data is the
    // port, the count and the bytes, so a 3-byte read gives length 7, a record ending at byte 47,
    // and a frame zero-padded up to kMinFrame when that is larger.
    n = std::min(n, kMaxPortBytes);
    const size_t length = 4 + n;
    std::vector<uint8_t> f(std::max(kMinFrame, 40 + length), 0);
    Store16(&f[40], port);
    Store16(&f[42], static_cast<uint32_t>(n));
    std::copy(data, data + n, f.begin() + 44);
    PutHeader(f, dst, src, sequence, kDataFrame, 1);
    PutRecordHead(f, kPortData, length);
    return f;
}

std::vector<uint8_t> BuildSendStatusList(const Mac& dst, const Mac& src, uint16_t sequence,
                                         const std::vector<SendStatusEntry>& entries) {
    // Eight bytes per entry: the port at 40 + 8i and its status at 44 + 8i. An empty list gives a
    // zero-length record.
    const size_t length = 8 * entries.size();
    std::vector<uint8_t> f(std::max(kMinFrame, 40 + length), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        Store32(&f[40 + 8 * i], entries[i].port);
        Store32(&f[44 + 8 * i], entries[i].status);
    }
    // In this frame kind the count field holds the number of entries.
    PutHeader(f, dst, src, sequence, kSendStatusFrame, static_cast<uint16_t>(entries.size()));
    PutRecordHead(f, kSendStatusList, length);
    return f;
}

ParseResult ParseFrame(const uint8_t* frame, size_t length, Frame* out) {
    // Records are cleared first and kept as parsing goes, so when a later record fails the caller
    // still has the records that passed before it.
    out->records.clear();
    if (length < kHeaderSize) {
        return ParseResult::kTooShort;
    }
    // Checked before the checksum so foreign frames are reported as kNotOurs rather than as
    // checksum errors.
    if (frame[12] != 0xA5 || frame[13] != 0x5A || Load16(frame + 14) != kMagic) {
        return ParseResult::kNotOurs;
    }
    if (WordSum(frame, 15) != Load16(frame + 30)) {
        return ParseResult::kHeaderChecksum;
    }
    // Header fields are filled only once the header has checked out; on the three earlier failures
    // dst, src and the rest keep their previous values.
    std::copy(frame, frame + 6, out->dst.begin());
    std::copy(frame + 6, frame + 12, out->src.begin());
    out->sequence = Load16(frame + 16);
    out->kind = Load16(frame + 18);
    out->recordCount = Load16(frame + 20);
    size_t at = kHeaderSize;
    // Records follow one another with no gap: the next head starts right after the previous
    // record's data.
    for (unsigned i = 0; i < out->recordCount; ++i) {
        if (at + kRecordHeadSize > length) {
            return ParseResult::kRecordTruncated;
        }
        Record r;
        r.code = Load16(frame + at);
        r.length = Load16(frame + at + 2);
        const uint16_t expected = Load16(frame + at + 6);
        const size_t dataAt = at + kRecordHeadSize;
        // Checked before any data byte is read, so a length field pointing past the frame end
        // cannot make the checksum read outside the buffer.
        if (dataAt + r.length > length) {
            return ParseResult::kRecordTruncated;
        }
        // Points into the caller's buffer, so the record is usable only while that buffer lives.
        r.data = frame + dataAt;
        uint32_t sum = WordSum(r.data, r.length / 2);
        if (r.length % 2 != 0) {
            // The host's sum takes in the byte after the data; absent means zero.
            const uint8_t lo = r.data[r.length - 1];
            // Example: length 5 sums the words at data 0..3, then adds data[4] as the low byte and
            // the next frame byte as the high byte, or zero when data[4] is the last byte of the
            // frame.
            const uint8_t hi = dataAt + r.length < length ? r.data[r.length] : 0;
            sum += static_cast<uint32_t>(lo | (hi << 8));
        }
        if (static_cast<uint16_t>(sum) != expected) {
            return ParseResult::kDataChecksum;
        }
        out->records.push_back(r);
        at = dataAt + r.length;
    }
    return ParseResult::kOk;
}

bool DecodePortConfig(const Record& r, PortConfigCmd* out) {
    // Needs port, stop bits, data bits and parity (2 bytes each) plus a 4-byte baud, 12 bytes in
    // all; longer data is accepted and the rest ignored.
    if (r.length < 12) {
        return false;
    }
    out->port = Load16(r.data);
    out->stopBits = Load16(r.data + 2);
    out->dataBits = Load16(r.data + 4);
    out->parity = Load16(r.data + 6);
    out->baud = Load32(r.data + 8);
    return true;
}

bool DecodePortWord(const Record& r, PortWordCmd* out) {
    // Port and value are both 4 bytes here, unlike the 2-byte port of PortConfig and PortSend.
    if (r.length < 8) {
        return false;
    }
    out->port = Load32(r.data);
    out->value = Load32(r.data + 4);
    return true;
}

bool DecodePortSend(const Record& r, PortSendCmd* out) {
    if (r.length < 4) {
        return false;
    }
    out->port = Load16(r.data);
    out->count = Load16(r.data + 2);
    // r.length is at least 4 here, so the subtraction cannot wrap. Example: length 10 leaves 6
    // data bytes, so a count of 7 is refused.
    if (out->count > r.length - 4 || out->count > kMaxPortBytes) {
        return false;
    }
    // Points into the record data, not a copy.
    out->bytes = r.data + 4;
    return true;
}

std::string MacText(const Mac& m) {
    // 17 characters plus the terminating NUL.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return buf;
}

std::string HexText(const uint8_t* p, size_t n, size_t limit) {
    std::string s;
    // Room for two hex digits, a space and the NUL.
    char buf[4];
    for (size_t i = 0; i < n && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", p[i]);
        s += buf;
    }
    // When the output is cut off, the last space stays before the ellipsis; otherwise it is
    // removed. Bytes 01 02 give "01 02", and ten bytes with limit 2 give "01 02 ...".
    if (n > limit) {
        s += "...";
    } else if (!s.empty()) {
        s.pop_back();
    }
    return s;
}

} // namespace cardsim::link
