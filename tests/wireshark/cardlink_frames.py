#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a pcap of card link frames built from the protocol's rules, with the
fields each carries, so the dissector's output can be compared with them."""
import struct

CARD = bytes.fromhex("02cadd150007")
HOST = bytes.fromhex("0a0b0c0d0e0f")


def word_sum(data, words):
    data = data + b"\0"
    return sum(struct.unpack_from("<H", data, 2 * i)[0] for i in range(words)) & 0xFFFF


def frame(dst, src, seq, kind, count, records, pad_to=60, bad_header=False):
    head = bytearray(dst + src + b"\xa5\x5a" + struct.pack("<HHHH", 0x1234, seq, kind, count) + bytes(8))
    csum = word_sum(bytes(head), 15)
    if bad_header:
        csum ^= 0x0101
    head += struct.pack("<H", csum)
    body = bytes(head) + records
    return body + bytes(max(0, pad_to - len(body)))


def record(code, data, outgoing):
    words = (len(data) + 1) // 2 if outgoing else len(data) // 2
    padded = data + (b"\0" if outgoing and len(data) % 2 else b"")
    return struct.pack("<HHHH", code, len(data), 0, word_sum(data, words)) + padded


def card_status(n, sends, tags):
    d = bytearray(168)
    struct.pack_into("<iIII", d, 0, n, 0x11, 0x22, 0x33)
    for k in range(6):
        struct.pack_into("<H", d, 28 + 2 * k, 1)
        struct.pack_into("<H", d, 40 + 2 * k, 8)
        struct.pack_into("<H", d, 52 + 2 * k, 2)
        struct.pack_into("<I", d, 64 + 4 * k, 9600 * (k + 1))
        struct.pack_into("<I", d, 88 + 4 * k, 10)
        struct.pack_into("<I", d, 136 + 4 * k, sends[k])
    struct.pack_into("<II", d, 160, *tags)
    return bytes(d)


def build():
    frames, expect = [], []
    # PortConfig for 115200/8/none/1 on port offset 2.
    cfg = struct.pack("<HHHHI", 2, 1, 8, 0, 115200)
    frames.append(frame(CARD, HOST, 1, 1, 1, record(1, cfg, True)))
    expect.append({"kind": "1", "code": "1", "port": "2", "baud": "115200", "stop": "1", "hcs": "1", "dcs": "1"})
    # PortSend of 3 bytes: data length 7, checksum over 8 bytes.
    frames.append(frame(CARD, HOST, 2, 0, 1, record(3, struct.pack("<HH", 0, 3) + b"ABC", True)))
    expect.append({"kind": "0", "code": "3", "port": "0", "bytes": "414243", "hcs": "1", "dcs": "1"})
    # CardStatus from the card.
    frames.append(frame(HOST, CARD, 0, 0, 1, record(0, card_status(4, [0, 4, 5, 0, 0, 0], (7, 9)), False)))
    expect.append({"kind": "0", "code": "0", "ports": "4", "tag": "7,9", "hcs": "1", "dcs": "1"})
    # PortData with an odd length: checksum over three words only.
    frames.append(frame(HOST, CARD, 0, 0, 1, record(4, struct.pack("<hh", 1, 3) + b"xyz", False)))
    expect.append({"kind": "0", "code": "4", "port": "1", "bytes": "78797a", "hcs": "1", "dcs": "1"})
    # SendStatusList of two entries.
    entries = struct.pack("<IIII", 0, 4, 3, 5)
    frames.append(frame(HOST, CARD, 0, 2, 2, struct.pack("<HHHH", 7, 0, 0, 0) + entries))
    expect.append({"kind": "2", "code": "7", "hcs": "1"})
    # Wrong header checksum is flagged.
    frames.append(frame(CARD, HOST, 3, 1, 1, record(5, b"", True), bad_header=True))
    expect.append({"kind": "1", "code": "5", "hcs": "0", "dcs": "1"})
    # Wrong data checksum is flagged.
    bad = bytearray(record(6, struct.pack("<II", 1, 2), True))
    bad[6] ^= 0xFF
    frames.append(frame(CARD, HOST, 4, 1, 1, bytes(bad)))
    expect.append({"kind": "1", "code": "6", "port": "1", "hcs": "1", "dcs": "0"})

    return frames, expect


def write_pcap(path, frames):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, f in enumerate(frames):
            out.write(struct.pack("<IIII", 1700000000 + i, 0, len(f), len(f)))
            out.write(f)
