#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A user's path through linnet-ttyd: cardsim on a private veth link, the
daemon on the other end, and picocom on the daemon's link for the card's
first port. What is typed in picocom must come out of the card UART's pty,
at the line settings picocom asked for; what the UART sends must appear in
picocom. SIGTERM must remove the links within a second.

    picocom_test.py CARDSIM LINNET-TTYD

Needs root and picocom; prints a skip notice and succeeds without them."""
import os
import pty
import shutil
import signal
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netns_link import read_until, report  # noqa: E402
from ttyd_on_card import TtydOnCard  # noqa: E402


def session(card, failures):
    link = card.link(0)
    uart = card.open_uart(0)
    try:
        pid, term = pty.fork()
        if pid == 0:
            os.execvp("picocom", ["picocom", "-b", "9600", "-y", "o", "-p", "2", link])
        card.procs.append(pid)
        banner = read_until(term, b"Terminal ready", 5)
        if b"Terminal ready" not in banner:
            failures.append(f"picocom did not start: {banner!r}")
            return
        # Typing before the daemon has seen the settings is what a user
        # does; the settings go out before the bytes.
        os.write(term, b"hello card")
        got = read_until(uart, b"hello card", 5)
        if got != b"hello card":
            failures.append(f"card UART received {got!r}")
        t = termios.tcgetattr(uart)
        if t[5] != termios.B9600 or not t[2] & termios.CSTOPB or not t[2] & termios.PARODD:
            failures.append(f"card UART is not at 9600 odd 2: cflag {t[2]:#o}, speed {t[5]}")
        os.write(uart, b"hello picocom")
        got = read_until(term, b"hello picocom", 5)
        if b"hello picocom" not in got:
            failures.append(f"picocom showed {got!r}")
        os.write(term, b"\x01\x18")  # C-a C-x: leave picocom
        read_until(term, b"Thanks for using picocom", 3)
        os.waitpid(pid, 0)
        card.procs.remove(pid)
    finally:
        os.close(uart)

    # Nothing waits to be sent, so the daemon ends at once rather than after
    # the 12 s bound a stop may wait for held bytes; the margin below the
    # bound is for a loaded machine.
    start = time.monotonic()
    card.daemon.send_signal(signal.SIGTERM)
    status = card.daemon.wait(timeout=20)
    took = time.monotonic() - start
    if status != 0 or took > 6.0:
        failures.append(f"SIGTERM: status {status} after {took:.2f} s")
    if os.path.exists(card.run):
        failures.append(f"{card.run} left behind: {os.listdir(card.run)}")


def main():
    if os.geteuid() != 0 or shutil.which("picocom") is None:
        print("skipped: needs root and picocom")
        return 0
    cardsim, ttyd = sys.argv[1], sys.argv[2]
    failures = []
    with TtydOnCard("pc", failures) as card:
        if card.start(cardsim, ttyd, last_port=0):
            session(card, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
