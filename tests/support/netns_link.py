# SPDX-License-Identifier: MIT
"""Shared pieces of the Python tests that run cardsim and a host program on
the two ends of a veth pair, each end in its own private namespace."""
import contextlib
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                "lib"))
import virtual_card  # noqa: E402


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
    """Yields the VirtualCard of two fresh namespaces joined by an up veth
    pair (host_ns, host_if, sim_ns, sim_if); both namespaces are deleted on
    the way out. Names carry the pid so parallel runs do not collide."""
    tag = f"{prefix}{os.getpid()}"
    with virtual_card.linked(tag + "a", f"{prefix}A{os.getpid()}", tag + "b",
                             f"{prefix}B{os.getpid()}") as card:
        yield card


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
