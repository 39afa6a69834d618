#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A card port reached from another machine: ser2net in front of
linnet-ttyd, as the man page's recipe sets it up, over loopback. A pyserial
client on rfc2217:// sets the line, and the setting must reach the card's
UART; bytes must cross both ways exactly. A raw TCP port carries bytes
both ways as well.

    ser2net_test.py CARDSIM LINNET-TTYD

Needs root, ser2net and pyserial; prints a skip notice and succeeds without
them."""
import os
import random
import shutil
import subprocess
import sys
import termios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netns_link import read_exact, report, wait_for  # noqa: E402
from ttyd_on_card import TtydOnCard  # noqa: E402

RFC2217_PORT = 7000
RAW_PORT = 7001

CONFIG = """\
connection: &card0-rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,{rfc}
  connector: serialdev,{link},115200n81,local
  options:
    kickolduser: true
connection: &card0-raw
  accepter: tcp,127.0.0.1,{raw}
  connector: serialdev,{link1},115200n81,local
  options:
    kickolduser: true
"""

# The client runs in the daemon's namespace, where ser2net listens. A pty
# has no modem lines, so ser2net does not confirm DTR and RTS:
# ign_set_control lets pyserial go on without that answer.
CLIENT = """\
import serial, sys
port = serial.serial_for_url("rfc2217://127.0.0.1:{rfc}?ign_set_control", baudrate=19200, parity="O",
                             stopbits=2, timeout=5)
data = bytes(range(256)) * 16
port.write(data)
port.flush()
back = port.read({back})
sys.stdout.buffer.write(back)
port.close()
"""


def through_ser2net(card, failures):
    ns = card.host_ns
    link, link1 = card.link(0), card.link(1)
    conf = os.path.join(card.work, "ser2net.yaml")
    with open(conf, "w") as f:
        f.write(CONFIG.format(rfc=RFC2217_PORT, raw=RAW_PORT, link=link, link1=link1))
    card.procs.append(subprocess.Popen(["ip", "netns", "exec", ns, "ser2net", "-n", "-d",
                                        "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL))

    def listening():
        return subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                               f"ss -ltn | grep -q ':{RAW_PORT} '"]).returncode == 0
    if not wait_for(listening, 5):
        failures.append("ser2net does not listen")
        return

    uart = card.open_uart(0)
    reply = bytes(random.Random(5).randrange(256) for _ in range(3000))
    want = bytes(range(256)) * 16
    client = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c",
                               CLIENT.format(rfc=RFC2217_PORT, back=len(reply))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    card.procs.append(client)
    got = read_exact(uart, len(want), 5)
    if got != want:
        failures.append(f"card UART received {len(got)} of {len(want)} bytes"
                        f"{' (not the same)' if len(got) == len(want) else ''}")
    # The client's settings crossed RFC 2217, the pty and the card link.
    t = termios.tcgetattr(uart)
    if t[5] != termios.B19200 or not t[2] & termios.CSTOPB or not t[2] & termios.PARODD:
        failures.append(f"card UART is not at 19200 odd 2: cflag {t[2]:#o}, "
                        f"speed {t[5]}")
    os.write(uart, reply)
    back, err = client.communicate(timeout=20)
    card.procs.remove(client)
    if back != reply:
        failures.append(f"rfc2217 client received {len(back)} of {len(reply)} bytes: "
                        + err.decode(errors="replace"))
    os.close(uart)

    # Raw TCP on the second port: bytes both ways.
    uart1 = card.open_uart(1)
    raw = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c",
                            "import socket,sys\n"
                            f"s=socket.create_connection(('127.0.0.1',{RAW_PORT}))\n"
                            "s.sendall(b'raw to card')\n"
                            "s.settimeout(5)\n"
                            "got=b''\n"
                            "while len(got)<11: got+=s.recv(64)\n"
                            "sys.stdout.buffer.write(got)\n"],
                           stdout=subprocess.PIPE)
    card.procs.append(raw)
    got = read_exact(uart1, 11, 5)
    if got != b"raw to card":
        failures.append(f"raw: card UART received {got!r}")
    os.write(uart1, b"raw to host")
    out, _ = raw.communicate(timeout=10)
    card.procs.remove(raw)
    if out != b"raw to host":
        failures.append(f"raw: client received {out!r}")
    os.close(uart1)


def main():
    try:
        import serial  # noqa: F401
    except ImportError:
        print("skipped: needs pyserial (python3-serial)")
        return 0
    if os.geteuid() != 0 or shutil.which("ser2net") is None:
        print("skipped: needs root and ser2net")
        return 0
    cardsim, ttyd = sys.argv[1], sys.argv[2]
    failures = []
    with TtydOnCard("sn", failures) as card:
        # ser2net and its clients meet on the loopback of the daemon's
        # namespace; ser2net resolves its addresses only where some interface
        # has an address of that family (getaddrinfo's AI_ADDRCONFIG).
        subprocess.run(["ip", "-n", card.host_ns, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-n", card.host_ns, "addr", "add", "192.0.2.1/24", "dev",
                        card.host_if], check=True)
        try:
            if card.start(cardsim, ttyd, last_port=1, sim_options=["--ports", "2"]):
                through_ser2net(card, failures)
        except subprocess.TimeoutExpired as e:
            failures.append(str(e))
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
