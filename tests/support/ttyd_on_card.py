# SPDX-License-Identifier: MIT
"""The set-up the linnet-ttyd tests share: cardsim on one end of a private
veth link, the daemon on the other, in a scratch folder, with the card's
ports published as the daemon's links."""
import contextlib
import os
import signal
import subprocess
import tempfile
import tty

from netns_link import stop, veth_namespaces, wait_for

MAC = "02:ca:dd:15:00:00"


class TtydOnCard:
    """with TtydOnCard(prefix, failures) as card: the link and the folder
    exist; card.start() runs cardsim and the daemon. On the way out what
    card.procs holds is ended (the test may add its own), the daemon's log
    and the tail of cardsim's are printed if failures has any, and the
    namespaces and the folder are removed."""

    def __init__(self, prefix, failures):
        self.prefix = prefix
        self.failures = failures
        self.procs = []
        self.daemon = None
        self._exit = None

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            self.work = stack.enter_context(tempfile.TemporaryDirectory())
            os.chmod(self.work, 0o755)
            self.card = stack.enter_context(veth_namespaces(self.prefix))
            self.ptys = os.path.join(self.work, "uarts")
            self.run = os.path.join(self.work, "run")
            self.simlog_path = os.path.join(self.work, "cardsim.log")
            self.daemon_log_path = os.path.join(self.work, "daemon.log")
            stack.callback(self._end)
            self._exit = stack.pop_all()
        return self

    def __exit__(self, *exc):
        return self._exit.__exit__(*exc)

    @property
    def host_ns(self):
        return self.card.host_ns

    @property
    def host_if(self):
        return self.card.host_if

    def start(self, cardsim, ttyd, last_port, sim_options=(), ttyd_options=(),
              config="/dev/null"):
        """cardsim (verbose, its UARTs' ptys in ptys) and the daemon (its
        links in run) started; True once cardsim is ready and the link of
        last_port is there, else the failure is added and False."""
        ready = os.path.join(self.work, "ready")
        with open(self.simlog_path, "w") as simlog:
            self.procs.append(self.card.start(cardsim, ready, "--pty-dir", self.ptys, "--verbose",
                                              *sim_options, stdout=simlog,
                                              stderr=subprocess.STDOUT))
        with open(self.daemon_log_path, "w") as log:
            self.daemon = subprocess.Popen(["ip", "netns", "exec", self.card.host_ns, ttyd,
                                            "--dir", self.run, "--config", config,
                                            *ttyd_options], stderr=log)
        self.procs.append(self.daemon)
        last = self.link(last_port)
        if not wait_for(lambda: os.path.exists(ready) and os.path.exists(last), 5):
            self.failures.append(f"no link {last}")
            return False
        return True

    def link(self, index):
        """The daemon's link for the card's port index."""
        return os.path.join(self.run, MAC, f"port{index}")

    def open_uart(self, index):
        """The card UART's own pty, raw: the device's side of the port."""
        fd = os.open(os.path.join(self.ptys, f"card0-uart{index}"), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        return fd

    def simlog(self):
        with open(self.simlog_path, errors="replace") as f:
            return f.read()

    def status(self, link):
        """The line of the daemon's status file for a link."""
        with open(os.path.join(self.run, "status")) as f:
            name = os.path.basename(link) + " "
            return next((line for line in f if line.startswith(name)), "")

    def reload(self):
        # ip netns exec runs the daemon as its child, under its pid.
        with open(os.path.join(self.run, "linnet-ttyd.pid")) as f:
            os.kill(int(f.read()), signal.SIGHUP)

    def _end(self):
        stop(self.procs)
        if self.failures:
            for name, path, tail in (("daemon log", self.daemon_log_path, None),
                                     ("cardsim log (tail)", self.simlog_path, 30)):
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        lines = f.readlines()
                    print(f"{name}:\n" + "".join(lines[-tail:] if tail else lines))
