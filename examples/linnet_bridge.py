#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""linnet_bridge.py: lists the cards and ports that liblinnet hears, then
bridges one port to standard input and output, through ctypes on the
functions of linnet.h.

    linnet_bridge.py [port-index [seconds [baud]]]

With a baud rate the port is set to it (8 data bits, no parity, 1 stop bit)
and standard input is sent at that line's pace: a card's UART holds only a
small buffer, and bytes sent faster than its line carries them are lost there.
Needs the right to capture on the network adapters (root or CAP_NET_RAW on
the Python interpreter). LINNET_LIBRARY names the library file to load
(default liblinnet.so.1 from the system library path).
"""
import ctypes
import os
import select
import sys
import time

lib = ctypes.CDLL(os.environ.get("LINNET_LIBRARY", "liblinnet.so.1"))

i32 = ctypes.c_int32
PortCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8), i32)

for name, args in {
    "GetPortNum": [], "GetCardNum": [], "GetPortFromIndex": [i32], "GetPortNum4Card": [i32],
    "GetPort4Card": [i32, i32], "SetCallback": [i32, PortCallback, ctypes.c_uint32],
    "Send": [i32, ctypes.POINTER(ctypes.c_uint8), i32], "GetSendStatus": [i32],
    "SetPort": [i32, i32, i32, i32, i32],
}.items():
    function = getattr(lib, name)
    function.argtypes = args
    function.restype = i32


def on_bytes(user, data, count):
    # Runs on the library's receive thread; the bytes are valid only now.
    os.write(sys.stdout.fileno(), ctypes.string_at(data, count))


def main():
    index = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 0
    baud = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    line_free = 0.0  # when the card's line has sent what we gave it
    for _ in range(50):  # cards announce themselves a few times a second
        if lib.GetPortNum() > index:
            break
        time.sleep(0.1)
    cards = lib.GetCardNum()
    print(f"{cards} card(s), {lib.GetPortNum()} port(s)", file=sys.stderr)
    for card in range(cards):
        ports = [lib.GetPort4Card(card, k) for k in range(lib.GetPortNum4Card(card))]
        print(f"card {card}: {len(ports)} port(s): {' '.join(map(str, ports))}", file=sys.stderr)
    port = lib.GetPortFromIndex(index)
    if port < 0:
        print(f"no port with index {index}", file=sys.stderr)
        return 1
    callback = PortCallback(on_bytes)  # kept alive while registered
    if lib.SetCallback(port, callback, port) != 0:
        print(f"port {port} went offline", file=sys.stderr)
        return 1
    if baud > 0 and lib.SetPort(port, baud, 0, 8, 1) != 0:
        print(f"port {port}: baud rate {baud} refused", file=sys.stderr)
        return 1
    print(f"bridging port {port} to standard input and output", file=sys.stderr)
    deadline = time.monotonic() + seconds if seconds > 0 else None
    stdin = sys.stdin.fileno()
    while deadline is None or time.monotonic() < deadline:
        ready, _, _ = select.select([stdin], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(stdin, 1024)  # the most one Send takes
        if not chunk:
            time.sleep(0.5)  # let replies to the last bytes arrive
            break
        if baud > 0:
            # Ten bit times a character; wait until the line has sent what
            # came before, so the card's buffer never holds more than a block.
            now = time.monotonic()
            if line_free > now:
                time.sleep(line_free - now)
                now = time.monotonic()
            line_free = max(line_free, now) + len(chunk) * 10.0 / baud
        buffer = (ctypes.c_uint8 * len(chunk)).from_buffer_copy(chunk)
        result = lib.Send(port, buffer, len(chunk))
        if result != 0:
            print(f"send on port {port} failed: {result}", file=sys.stderr)
    lib.SetCallback(port, PortCallback(), 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
