# SPDX-License-Identifier: MIT
"""The virtual card of virtual-card.sh for Python callers (scripts/operator-run
and the tests over a veth pair): each call runs the shell library's function
in a bash of its own, so the commands that make the link exist once."""
import contextlib
import os
import subprocess

LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "virtual-card.sh")


class VirtualCard:
    """Two namespaces joined by a veth pair: host_if in host_ns for the
    program under test, sim_if in sim_ns for cardsim."""

    def __init__(self, host_ns, host_if, sim_ns, sim_if):
        self.host_ns, self.host_if = host_ns, host_if
        self.sim_ns, self.sim_if = sim_ns, sim_if

    def _bash(self, function, *args):
        # The library keeps the link's names in shell variables; a new shell
        # is told them before each call.
        return ["bash", "-c", 'set -e; . "$0"; virtual_card_names "$1" "$2" "$3" "$4"; '
                'shift 4; "$@"', LIBRARY, self.host_ns, self.host_if, self.sim_ns,
                self.sim_if, function, *map(str, args)]

    def link(self):
        """Makes both namespaces and the pair, both ends up; raises
        CalledProcessError if that fails."""
        subprocess.run(self._bash("virtual_card_link", self.host_ns, self.host_if, self.sim_ns,
                                  self.sim_if), check=True)

    def unlink(self):
        """Deletes both namespaces; safe before link() and twice."""
        subprocess.run(self._bash("virtual_card_unlink"))

    def start(self, cardsim, ready, *options, **popen):
        """cardsim on sim_if in sim_ns, told to write ready when it is; a
        Popen whose pid is cardsim's own, so terminate() reaches cardsim.
        popen goes to Popen (stdout=, stderr=)."""
        # Gone before this returns, as virtual_card_start does it.
        with contextlib.suppress(FileNotFoundError):
            os.remove(ready)
        return subprocess.Popen(self._bash("virtual_card_exec", cardsim, ready, *options), **popen)


@contextlib.contextmanager
def linked(host_ns, host_if, sim_ns, sim_if):
    """A VirtualCard linked for the with block, unlinked on the way out."""
    card = VirtualCard(host_ns, host_if, sim_ns, sim_if)
    try:
        card.link()
        yield card
    finally:
        card.unlink()
