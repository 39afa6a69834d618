# SPDX-License-Identifier: MIT
"""Shared pieces of the Python tests that run cardsim and a host program on
the two ends of a veth pair, each end in its own private namespace."""
import contextlib
import os
import select
import signal
import subprocess
import time


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_until(fd, want, timeout):
    """Reads fd until want has been seen, the far end closes, or timeout."""
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # a pty master reads EIO once its child has gone
                break
            if not chunk:
                break
            got += chunk
    return got


def read_exact(fd, n, idle):
    """Reads n bytes from fd, or what came until nothing came for idle s."""
    got = b""
    while len(got) < n:
        ready, _, _ = select.select([fd], [], [], idle)
        if not ready:
            break
        chunk = os.read(fd, n - len(got))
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


@contextlib.contextmanager
def veth_namespaces(prefix):
    """Yields (ns_a, if_a, ns_b, if_b): two fresh namespaces joined by an up
    veth pair; both namespaces are deleted on the way out. Names carry the
    pid so parallel runs do not collide."""
    tag = f"{prefix}{os.getpid()}"
    ns_a, ns_b = tag + "a", tag + "b"
    if_a, if_b = f"{prefix}A{os.getpid()}", f"{prefix}B{os.getpid()}"
    try:
        sh("ip", "netns", "add", ns_a)
        sh("ip", "netns", "add", ns_b)
        sh("ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b)
        sh("ip", "-n", ns_a, "link", "set", if_a, "up")
        sh("ip", "-n", ns_b, "link", "set", if_b, "up")
        yield ns_a, if_a, ns_b, if_b
    finally:
        subprocess.run(["ip", "netns", "del", ns_a], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", ns_b], stderr=subprocess.DEVNULL)


def stop(procs):
    """Ends what a test started: Popen objects get SIGTERM (then SIGKILL),
    bare pids from pty.fork are killed and reaped."""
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


def report(failures):
    """Prints the failures and a one-line tally; returns the exit status."""
    for f in failures:
        print(f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0
