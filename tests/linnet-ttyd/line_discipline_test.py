#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The line discipline a program sets on a linnet-ttyd port, tried with the
programs that set it: cardsim on a private veth link, the daemon on the
other end, one case per card port.

- pyserial with xonxoff=True: XOFF from the device holds the program's
  output until XON, and nothing is lost;
- stty and coreutils in cooked mode and with the input mappings: a
  CR-terminated reply read as a line, line editing, end of file, echo;
- mbpoll (Modbus RTU) asking for 8N1 on a port whose configured parity is
  even: the card runs 8E1 and every poll is answered;
- tcflush(TCOFLUSH) while the line holds the writer back: what the daemon
  had taken but not yet sent is discarded, the program's next bytes go out;
- tcflush(TCIFLUSH) after the device sent more than the pty holds: none of
  it is read afterwards;
- a port's parity added to the configuration reaches the card on SIGHUP.

    line_discipline_test.py CARDSIM LINNET-TTYD

Needs root and pyserial; prints a skip notice and succeeds without them."""
import os
import re
import select
import shutil
import subprocess
import sys
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netns_link import read_exact, read_until, report, stop, wait_for  # noqa: E402
from ttyd_on_card import MAC, TtydOnCard  # noqa: E402

XOFF, XON = b"\x13", b"\x11"
MODBUS_PORT = 3  # its parity is fixed to even on the daemon's command line
CARD_TX_BUFFER = 1024  # what cardsim's UARTs hold for their line


def read_for(fd, seconds):
    """Everything fd delivers within the time given."""
    got = b""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            got += os.read(fd, 65536)


def xonxoff(ctx, link, uart):
    import serial
    failures = []
    port = serial.Serial(link, 115200, xonxoff=True, timeout=3)
    try:
        # The program speaks first; the device stops it, and the bytes after
        # XOFF tell the test that the line discipline has had it (XOFF itself
        # is not read).
        port.write(b"hello")
        got = read_exact(uart, 5, 3)
        if got != b"hello":
            failures.append(f"the device got {got!r} for 'hello'")
        os.write(uart, XOFF + b"ready")
        got = port.read(5)
        if got != b"ready":
            failures.append(f"the program read {got!r} for XOFF + 'ready' (XOFF must not reach it)")
        data = bytes(b"0123456789abcdefghijklmnopqrstuvwxyz"[i % 36] for i in range(200))
        writer = threading.Thread(target=port.write, args=(data,))
        writer.start()
        held = read_for(uart, 0.8)
        if held:
            failures.append(f"{len(held)} of 200 bytes went out while the device had sent XOFF")
        os.write(uart, XON)
        rest = read_exact(uart, len(data) - len(held), 3)
        writer.join(5)
        if held + rest != data:
            failures.append(f"after XON the device got {len(held + rest)} of 200 bytes"
                            f"{' (not the same)' if len(held + rest) == 200 else ''}")
    finally:
        port.close()
    return failures


# (stty settings, what the device sends, the reading program, what it must
# print, what the line discipline echoes to the device)
COOKED = [
    (["sane"], b"OK 42\r", ["head", "-n", "1"], b"OK 42\n", b"OK 42\r\n"),
    (["sane"], b"AB\x7fC\r", ["head", "-n", "1"], b"AC\n", None),  # erase
    (["sane", "-echo"], b"one\rtwo\r\x04", ["cat"], b"one\ntwo\n", b""),  # end of file
    (["raw", "inlcr"], b"a\nb\n", ["head", "-c", "4"], b"a\rb\r", b""),
    (["raw", "igncr"], b"a\r\nb\r\n", ["head", "-c", "4"], b"a\nb\n", b""),
]


def cooked(ctx, link, uart):
    failures = []
    for settings, reply, reader, want, echo in COOKED:
        name = f"stty {' '.join(settings)}; {' '.join(reader)}"
        # The program asks first, so the device answers after the settings,
        # as a modem answers a command.
        script = f"stty {' '.join(settings)} && printf 'AT\\r' >&0 && exec {' '.join(reader)}"
        with open(link, "r+b", buffering=0) as line:
            prog = subprocess.Popen(["sh", "-c", script], stdin=line, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            got = read_until(uart, b"AT\r", 3)
            if not got.endswith(b"AT\r"):
                failures.append(f"{name}: the device got {got!r}, not the program's AT")
                stop([prog])
                continue
            os.write(uart, reply)
            try:
                out, err = prog.communicate(timeout=3)
            except subprocess.TimeoutExpired:
                stop([prog])
                out, err = prog.communicate()
                failures.append(f"{name}: {reader[0]} did not end within 3 s "
                                f"after the device sent {reply!r}")
            if out != want:
                failures.append(f"{name}: read {out!r} for {reply!r}, not {want!r} "
                                + err.decode(errors="replace"))
            if echo is not None:
                back = read_for(uart, 0.3)
                if back != echo:
                    failures.append(f"{name}: the device got {back!r} back, not {echo!r}")
            else:
                read_for(uart, 0.3)
    return failures


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def modbus_responder(uart, stop_event, answered):
    """A Modbus RTU device: answers Read Holding Registers (3) for any
    address with registers that say the address and the register."""
    buf = b""
    while not stop_event.is_set():
        ready, _, _ = select.select([uart], [], [], 0.05)
        if ready:
            buf += os.read(uart, 256)
        while len(buf) >= 8:
            frame, buf = buf[:8], buf[8:]
            if frame[1] != 3 or crc16(frame[:6]) != frame[6:]:
                buf = b""  # out of step: drop and wait for the next poll
                break
            addr, start, count = frame[0], int.from_bytes(frame[2:4], "big"), frame[5]
            regs = b"".join((addr * 100 + start + i).to_bytes(2, "big") for i in range(count))
            body = bytes([addr, 3, 2 * count]) + regs
            os.write(uart, body + crc16(body))
            answered.append(addr)


def modbus_8e1(ctx, link, uart):
    if shutil.which("mbpoll") is None:
        print("case modbus_8e1 skipped: needs mbpoll")
        return []
    failures = []
    done = threading.Event()
    answered = []
    responder = threading.Thread(target=modbus_responder, args=(uart, done, answered))
    responder.start()
    log_from = len(ctx["simlog"]())
    try:
        # Ten slaves polled once each: ten requests, ten answers. mbpoll
        # asks for no parity; the port's configuration says even.
        run = subprocess.run(["mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1:10",
                              "-r", "1", "-c", "2", "-1", "-o", "1", link],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    finally:
        done.set()
        responder.join()
    out = run.stdout.decode(errors="replace")
    polls = {int(a): (int(r1), int(r2)) for a, r1, r2 in
             re.findall(r"-- Polling slave (\d+)\.\.\.\s*\n\[1\]:\s+(\d+)\s*\n\[2\]:\s+(\d+)", out)}
    unanswered = [a for a in range(1, 11) if polls.get(a) != (a * 100, a * 100 + 1)]
    if unanswered:
        failures.append(f"slaves {unanswered} not answered")
    if run.returncode != 0 or len(answered) != 10:
        failures.append(f"mbpoll exited {run.returncode}, device answered {len(answered)} polls")
    if failures:
        failures.append("mbpoll said:\n" + out)
    line = f"uart{MODBUS_PORT}: 9600 baud, 8 data bits, parity 2, 1 stop bits"
    if not wait_for(lambda: line in ctx["simlog"]()[log_from:], 2) and \
            line not in ctx["simlog"]():
        failures.append(f"the card was not set to 8E1 (no '{line}' in its log)")
    return failures


def flush_output(ctx, link, uart):
    """A writer held back at 19200: the program flushes its output. Bytes
    the daemon had taken from the pty but not handed to the card must not
    go out; the program's next bytes must, whole."""
    failures = []
    rate = 19200
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        t = termios.tcgetattr(fd)
        t[4] = t[5] = termios.B19200
        termios.tcsetattr(fd, termios.TCSANOW, t)
        time.sleep(0.2)
        # Each byte says its place in the stream (mod 251), so the first
        # byte that is not the next one marks the flush.
        data = bytes(i % 251 for i in range(16 * 1024))
        received = bytearray()
        lock = threading.Lock()
        marker = b"\xff" * 4 + b"after the flush" + b"\xff" * 4
        finished = threading.Event()

        def drain():
            while not finished.is_set():
                ready, _, _ = select.select([uart], [], [], 0.05)
                if ready:
                    chunk = os.read(uart, 65536)
                    with lock:
                        received.extend(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        os.write(fd, data)  # the pty takes it all; the line needs 8.5 s
        time.sleep(0.5)
        with lock:
            at_flush = len(received)
        termios.tcflush(fd, termios.TCOFLUSH)
        os.write(fd, marker)
        wait_for(lambda: marker in bytes(received), 5)
        finished.set()
        reader.join()
        got = bytes(received)
        end = got.find(marker)
        if end < 0:
            failures.append(f"the bytes written after the flush did not arrive whole "
                            f"({len(got)} bytes in all)")
            return failures
        kept = next((i for i in range(end) if got[i] != data[i]), end)
        # At the flush the card held at most its transmit buffer; the count
        # the test took may be late by a moment of line. The daemon's own
        # 1 KiB and the pty's 4 KiB line buffer are more than that margin.
        in_flight = kept - at_flush
        bound = CARD_TX_BUFFER + rate // 10 // 4  # a quarter second of line
        if in_flight > bound:
            failures.append(f"{in_flight} bytes taken before the flush still went out "
                            f"(the card holds at most {CARD_TX_BUFFER})")
        # What remains between the gap and the marker is what the kernel
        # keeps in the pty's line buffer: less than 4 KiB, in order.
        tail = got[kept:end]
        if len(tail) >= 4096:
            failures.append(f"{len(tail)} bytes after the gap: more than the pty keeps")
        first = data.index(tail[:64]) if tail else 0
        if tail and data[first:first + len(tail)] != tail:
            failures.append("the bytes after the gap are not one run of the stream")
    finally:
        os.close(fd)
    return failures


def flush_input(ctx, link, uart):
    """A program that did not read flushes its input: what the device sent
    before the flush, held by the pty or by the daemon, is gone; the answer
    to what the program asks next is read."""
    import serial
    failures = []
    port = serial.Serial(link, 115200, timeout=2)
    try:
        old = b"old" * 40000  # more than the pty holds
        for at in range(0, len(old), 4000):
            os.write(uart, old[at:at + 4000])
            time.sleep(0.004)
        if not wait_for(lambda: f" from-card={len(old)} " in ctx["status"](link), 5):
            failures.append(f"the daemon did not get the device's bytes: {ctx['status'](link)}")
        # Flush, ask, and the device answers: what a Modbus master does.
        port.reset_input_buffer()
        port.write(b"?")
        asked = read_exact(uart, 1, 3)
        if asked != b"?":
            failures.append(f"the device got {asked!r}, not the program's question")
        os.write(uart, b"fresh")
        got = port.read(5)
        if got != b"fresh":
            more = port.read(len(old))
            failures.append(f"read {len(got + more)} bytes after the flush, starting {got!r}, "
                            f"not b'fresh'")
    finally:
        port.close()
    return failures


def parity_on_reload(ctx, link, uart):
    """A parity line added to the configuration reaches the card on SIGHUP,
    with no program on the port to set the line again."""
    failures = []
    index = os.path.basename(link)[len("port"):]
    log_from = len(ctx["simlog"]())
    with open(ctx["config"], "a") as f:
        f.write(f"parity {MAC}/port{index} odd\n")
    ctx["reload"]()
    line = f"uart{index}: 115200 baud, 8 data bits, parity 1, 1 stop bits"
    if not wait_for(lambda: line in ctx["simlog"]()[log_from:], 3):
        failures.append(f"no '{line}' in the card's log after SIGHUP")
    return failures


CASES = [
    ("xonxoff", 0, xonxoff),
    ("cooked", 1, cooked),
    ("flush_output", 2, flush_output),
    ("modbus_8e1", MODBUS_PORT, modbus_8e1),
    ("flush_input", 4, flush_input),
    ("parity_on_reload", 5, parity_on_reload),
]


def run_cases(card, config, only, failures):
    ctx = {"simlog": card.simlog, "status": card.status, "config": config, "reload": card.reload}
    for name, index, case in CASES:
        if only and name not in only:
            continue
        uart = card.open_uart(index)
        try:
            start = time.monotonic()
            got = case(ctx, card.link(index), uart)
            print(f"case {name}: {'ok' if not got else 'FAILED'} "
                  f"({time.monotonic() - start:.1f} s)")
            failures += [f"{name}: {f}" for f in got]
        finally:
            os.close(uart)


def main():
    try:
        import serial  # noqa: F401
    except ImportError:
        print("skipped: needs pyserial (python3-serial)")
        return 0
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 0
    cardsim, ttyd = sys.argv[1], sys.argv[2]
    only = sys.argv[3:]
    failures = []
    with TtydOnCard("ld", failures) as card:
        config = os.path.join(card.work, "linnet-ttyd.conf")
        open(config, "w").close()
        if card.start(cardsim, ttyd, max(index for _, index, _ in CASES),
                      sim_options=["--tx-buffer", str(CARD_TX_BUFFER)],
                      ttyd_options=["--verbose", "--parity", f"port{MODBUS_PORT}=even"],
                      config=config):
            run_cases(card, config, only, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
