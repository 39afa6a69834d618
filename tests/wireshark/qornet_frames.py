# SPDX-License-Identifier: MIT
"""Stand-in protocol frames (EtherType 0x88B5) built from its documented layout,
with the fields each carries."""
import struct

CARD = bytes.fromhex("02cadd150000")
HOST = bytes.fromhex("0a0b0c0d0e0f")


def frame(dst, src, op, status, seq, card_id, payload):
    body = dst + src + b"\x88\xb5" + struct.pack("<BBBBHBBH", 0x51, 1, op, status, seq, card_id, 0,
                                                 len(payload)) + payload
    return body + bytes(max(0, 60 - len(body)))


def param(address, index, count, words):
    return struct.pack("<7H", address, index, count, *(list(words) + [0] * (4 - len(words))))


def build():
    frames, expect = [], []
    frames.append(frame(b"\xff" * 6, HOST, 0x01, 0, 100, 5, b""))
    expect.append({"op": "Identify", "reply": "0", "seq": "100", "id": "5"})
    frames.append(frame(HOST, CARD, 0x81, 0, 100, 5, bytes([6, 0])))
    expect.append({"op": "Identify", "reply": "1", "seq": "100", "uarts": "6"})
    frames.append(frame(CARD, HOST, 0x02, 0, 101, 5, struct.pack("<6H", 481, 0, 2, 340, 1, 2)))
    expect.append({"op": "ReadParams", "address": "481,340", "index": "0,1"})
    frames.append(frame(HOST, CARD, 0x82, 0, 101, 5,
                        param(481, 0, 2, [0x0521, 0x2013]) + param(340, 1, 2, [2, 0])))
    expect.append({"op": "ReadParams", "reply": "1", "address": "481,340",
                   "value": "%d,2" % 0x20130521})
    frames.append(frame(CARD, HOST, 0x04, 0, 102, 5, bytes([3, 0]) + b"hello"))
    expect.append({"op": "UartSend", "uart": "3", "n": "5", "bytes": "68656c6c6f"})
    frames.append(frame(CARD, HOST, 0x05, 0, 103, 5, struct.pack("<BBH", 2, 0, 4096)))
    expect.append({"op": "UartFetch", "uart": "2", "max": "4096"})
    frames.append(frame(HOST, CARD, 0x85, 0, 103, 5, bytes([2, 0, 0x41, 0x42])))
    expect.append({"op": "UartFetch", "reply": "1", "uart": "2", "n": "2", "bytes": "4142"})
    frames.append(frame(HOST, CARD, 0x83, 3, 104, 5, b""))
    expect.append({"op": "WriteParams", "reply": "1", "status": "3"})
    return frames, expect
