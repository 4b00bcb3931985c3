"""Room in this machine's neighbour (ARP) table for a network of many nodes.

The kernel keeps one IPv4 neighbour table for all network namespaces, and its
limits (net.ipv4.neigh.default.gc_thresh1/2/3, 128/512/1024 by default) count
the entries of every namespace together. N nodes on one bridge need about
N(N - 1) entries for their peers and a few more for multicast: 32 nodes already
fill the default 1024, and past it the kernel creates no new entry and drops
the packet that needed one (kfree_skb reason NEIGH_CREATEFAIL), mDNS
announcements and queries included, which a sender's `nstat` counts as
UdpSndbufErrors. On a LAN each node has a table of its own, so a bench of many
nodes raises the limits for its run and puts them back afterwards."""

import contextlib
from pathlib import Path

SYSCTL = Path("/proc/sys/net/ipv4/neigh/default")
NAMES = ("gc_thresh1", "gc_thresh2", "gc_thresh3")


def entries_needed(count):
    """Entries for a full mesh of `count` nodes, with room for multicast and
    the switch."""
    return count * (count + 4)


@contextlib.contextmanager
def room_for(count):
    """Raises the limits to hold `count` nodes (never lowers them) while the
    block runs, then restores the values found."""
    before = {name: int((SYSCTL / name).read_text()) for name in NAMES}
    need = entries_needed(count)
    # Below thresh1 nothing is collected; thresh2 and thresh3 keep their
    # default proportions above it.
    wanted = {"gc_thresh1": need, "gc_thresh2": 2 * need, "gc_thresh3": 4 * need}
    try:
        # thresh3 first, thresh1 last: each write keeps 1 <= 2 <= 3.
        for name in reversed(NAMES):
            (SYSCTL / name).write_text(str(max(before[name], wanted[name])))
        yield
    finally:
        for name in NAMES:
            (SYSCTL / name).write_text(str(before[name]))
