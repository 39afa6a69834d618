#!/usr/bin/env python3
"""A user's path through linnet-ttyd: cardsim on a private veth link, the
daemon on the other end, and picocom on the daemon's link for the card's
first port. What is typed in picocom must come out of the card UART's pty,
at the line settings picocom asked for; what the UART sends must appear in
picocom. SIGTERM must remove the links within a second.

    picocom_test.py CARDSIM LINNET-TTYD

Needs root and picocom; prints a skip notice and succeeds without them."""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

MAC = "02:ca:dd:15:00:00"


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_until(fd, want, timeout):
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def wait_for(check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.02)
    return check()


def main():
    if os.geteuid() != 0 or shutil.which("picocom") is None:
        print("skipped: needs root and picocom")
        return 0
    cardsim, ttyd = sys.argv[1], sys.argv[2]
    tag = f"pc{os.getpid()}"
    ns_a, ns_b = tag + "a", tag + "b"
    failures = []
    procs = []
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        try:
            sh("ip", "netns", "add", ns_a)
            sh("ip", "netns", "add", ns_b)
            sh("ip", "link", "add", "pcA" + tag[2:], "netns", ns_a, "type", "veth",
               "peer", "name", "pcB" + tag[2:], "netns", ns_b)
            sh("ip", "-n", ns_a, "link", "set", "pcA" + tag[2:], "up")
            sh("ip", "-n", ns_b, "link", "set", "pcB" + tag[2:], "up")
            ptys = os.path.join(work, "uarts")
            ready = os.path.join(work, "ready")
            run = os.path.join(work, "run")
            sim = subprocess.Popen(["ip", "netns", "exec", ns_b, cardsim, "-i", "pcB" + tag[2:],
                                    "--pty-dir", ptys, "--ready-file", ready, "--verbose"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(sim)
            log = open(os.path.join(work, "daemon.log"), "w+")
            daemon = subprocess.Popen(["ip", "netns", "exec", ns_a, ttyd, "--dir", run,
                                       "--config", "/dev/null"], stderr=log)
            procs.append(daemon)
            link = os.path.join(run, MAC, "port0")
            if not wait_for(lambda: os.path.exists(ready) and os.path.exists(link), 5):
                failures.append(f"no link {link}")
                raise RuntimeError
            uart = os.open(os.path.join(ptys, "card0-uart0"), os.O_RDWR | os.O_NOCTTY)
            tty.setraw(uart)

            pid, term = pty.fork()
            if pid == 0:
                os.execvp("picocom", ["picocom", "-b", "9600", "-y", "o", "-p", "2", link])
            procs.append(pid)
            banner = read_until(term, b"Terminal ready", 5)
            if b"Terminal ready" not in banner:
                failures.append(f"picocom did not start: {banner!r}")
                raise RuntimeError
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
            procs.remove(pid)
            os.close(uart)

            start = time.monotonic()
            daemon.send_signal(signal.SIGTERM)
            status = daemon.wait(timeout=5)
            took = time.monotonic() - start
            if status != 0 or took > 1.0:
                failures.append(f"SIGTERM: status {status} after {took:.2f} s")
            if os.path.exists(run):
                failures.append(f"{run} left behind: {os.listdir(run)}")
        except RuntimeError:
            pass
        finally:
            for p in procs:
                if isinstance(p, int):
                    os.kill(p, signal.SIGKILL)
                    os.waitpid(p, 0)
                elif p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        p.kill()
            subprocess.run(["ip", "netns", "del", ns_a], stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "netns", "del", ns_b], stderr=subprocess.DEVNULL)
            if failures:
                log.seek(0)
                print("daemon log:\n" + log.read())
    for f in failures:
        print(f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
