#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs a port bridge (the C example, or the Python one) against cardsim over a
veth pair between two private namespaces: bytes written to its standard input
must come out of the card UART's pseudo-terminal, and bytes written to that
pseudo-terminal must come out of its standard output. Then, with a baud rate,
a block several times larger than the card's transmit buffer goes through the
card's line (which keeps its real pace) whole and in order.

    bridge_test.py [--capture FILE] CARDSIM BRIDGE-COMMAND...

With --capture, the frames on the bridge's side of the link are recorded into
FILE (pcapng) for the dissector's test.

Needs root; prints a skip notice and succeeds without it."""
import os
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netns_link import read_until, report, stop, veth_namespaces  # noqa: E402


def paced_block(ns, bridge, uart, failures):
    """24 KiB at 115200 against the card's 4 KiB buffer: only a sender that
    keeps the line's pace gets every byte through (about 2.1 s)."""
    block = bytes((i * 7 + i // 256) & 0xFF for i in range(24 * 1024))
    termios.tcflush(uart, termios.TCIFLUSH)
    br = subprocess.Popen(["ip", "netns", "exec", ns] + bridge + ["0", "20", "115200"],
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    try:
        read_until(br.stderr.fileno(), b"bridging port", 10)
        br.stdin.write(block)
        br.stdin.close()
        got = read_until(uart, block, 15)
        if got != block:
            same = next((i for i, (a, b) in enumerate(zip(got, block)) if a != b), len(got))
            failures.append(f"paced block: {len(got)} of {len(block)} bytes arrived, "
                            f"the first {same} in order")
        if br.wait(timeout=10) != 0:
            failures.append(f"paced bridge ended with {br.returncode}")
    finally:
        stop([br])


def main():
    if os.geteuid() != 0:
        print("skipped: needs root to create network namespaces")
        return 0
    args = sys.argv[1:]
    capture = None
    if args[:1] == ["--capture"]:
        capture, args = args[1], args[2:]
    cardsim, bridge = args[0], args[1:]
    failures = []
    procs = []
    with tempfile.TemporaryDirectory() as work, veth_namespaces("br") as card:
        os.chmod(work, 0o755)
        try:
            ptys = os.path.join(work, "pty")
            ready = os.path.join(work, "ready")
            sim = card.start(cardsim, ready, "--ports", "2", "--status-interval", "100",
                             "--pty-dir", ptys)
            procs.append(sim)
            for _ in range(100):
                if os.path.exists(ready):
                    break
                time.sleep(0.05)
            uart = os.open(os.path.join(ptys, "card0-uart0"), os.O_RDWR | os.O_NOCTTY)
            tty.setraw(uart)
            termios.tcflush(uart, termios.TCIOFLUSH)
            if capture:
                dump = subprocess.Popen(["ip", "netns", "exec", card.host_ns, "dumpcap", "-q",
                                         "-i", card.host_if, "-f", "ether proto 0xA55A", "-w",
                                         capture],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(dump)
                for _ in range(100):
                    if os.path.exists(capture):
                        break
                    time.sleep(0.05)
                time.sleep(0.3)
            br = subprocess.Popen(["ip", "netns", "exec", card.host_ns, *bridge, "0", "20"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            procs.append(br)
            # The bridge reports the cards on stderr once it has found the port.
            banner = read_until(br.stderr.fileno(), b"bridging port", 10)
            if b"bridging port 0" not in banner:
                failures.append(f"bridge did not find the card's port: {banner!r}")
            elif b"1 card(s), 2 port(s)" not in banner:
                failures.append(f"bridge listed the wrong cards: {banner!r}")
            else:
                br.stdin.write(b"to the uart\n")
                br.stdin.flush()
                got = read_until(uart, b"to the uart\n", 5)
                if got != b"to the uart\n":
                    failures.append(f"pty received {got!r}")
                payload = bytes(range(256))
                os.write(uart, payload)
                got = read_until(br.stdout.fileno(), payload, 5)
                if got != payload:
                    failures.append(f"bridge printed {len(got)} of 256 bytes, in order: {got == payload[:len(got)]}")
            br.stdin.close()
            if br.wait(timeout=10) != 0:
                failures.append(f"bridge ended with {br.returncode}")
            if not capture:
                paced_block(card.host_ns, bridge, uart, failures)
            if capture:
                time.sleep(0.3)
                dump.terminate()
                dump.wait(timeout=10)
            os.close(uart)
        finally:
            stop(procs)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
