"""Interop with an independent mDNS stack (python3-zeroconf): an instance that it
registers is found and tested by the node, and the node's own registration is
seen by its browser with the node's IPv4 address and port 56781."""

import json
from pathlib import Path

import pytest

from cluster import DISCOVERY_PERIOD, wait_for

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
HELPER = Path(__file__).resolve().parent / "zeroconf_peer.py"


def zeroconf_events(output, node):
    """What the zeroconf helper printed about `node`'s instance, in order."""
    events = []
    for line in output.read_text().splitlines():
        if line.startswith("{"):
            event = json.loads(line)
            name = event.get("name") or event.get("removed") or event.get("goodbye") or ""
            if name.startswith(f"{node.name}-"):
                events.append(event)
    return events


def node_beside_zeroconf(cluster):
    """A node and, in a namespace of its own, an independent mDNS stack that
    registers an instance and logs what it browses; returns both and the log."""
    pytest.importorskip("zeroconf", reason="python3-zeroconf is not installed")
    node, other = cluster.add_node(), cluster.add_node("zc")
    node.start()
    output = other.workdir / "zeroconf.out"
    other.spawn("/usr/bin/python3", str(HELPER), "zc-peer", other.address, output=output)
    return node, other, output


def test_node_and_zeroconf_find_each_other(cluster):
    node, other, output = node_beside_zeroconf(cluster)

    node.wait_for_peers(lambda hosts: hosts == [other.address],
                        f"lists the zeroconf instance at {other.address}", TWO_PASSES)

    seen = wait_for(f"zeroconf: sees {node.name}'s instance",
                    lambda: (zeroconf_events(output, node) or [None])[0], TWO_PASSES)
    assert seen["addresses"] == [node.address], seen
    assert seen["port"] == 56781, seen
