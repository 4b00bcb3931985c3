"""Faults on the links: with 5 % of the packets that reach each node dropped at
random (nftables `numgen random`), and, where the kernel has netem, with 50 ms
of delay on every link, the network keeps mining one chain."""

import re
import shutil

import pytest

from cluster import DISCOVERY_PERIOD, wait_for

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
BLOCKS = 30


def keeps_converging(cluster, nodes):
    """Over BLOCKS blocks the heads keep meeting on one chain."""
    start = cluster.wait_for_one_chain(3 * TWO_PASSES)
    wait_for(f"{nodes[0].name}: {BLOCKS} blocks above height {start}",
             lambda: nodes[0].head()["Height"] >= start + BLOCKS, BLOCKS * 3)
    assert cluster.wait_for_one_chain(TWO_PASSES) > start


def test_five_percent_loss(cluster):
    if shutil.which("nft") is None:
        pytest.skip("nft is not installed (scripts/install-deps installs nftables)")
    nodes = [cluster.add_node() for _ in range(3)]
    for node in nodes:
        # Inbound on the node's link only: loopback (its own monitor API) stays whole.
        for command in (["add", "table", "inet", "loss"],
                        ["add", "chain", "inet", "loss", "input",
                         "{ type filter hook input priority 0; }"],
                        ["add", "rule", "inet", "loss", "input", "iifname", node.links[0].name,
                         "numgen", "random", "mod", "100", "<", "5", "counter", "drop"]):
            node.exec("nft", *command)
    cluster.start_all()
    for node in nodes:
        # A pass may lose a peer's ping; within a few passes each has listed all.
        node.wait_for_all_peers([n for n in nodes if n is not node], 3 * TWO_PASSES)
    keeps_converging(cluster, nodes)
    for node in nodes:
        rule = node.exec("nft", "list", "table", "inet", "loss").stdout
        assert re.search(r"counter packets [1-9]", rule), f"{node.name} dropped nothing: {rule}"


def test_fifty_milliseconds_of_delay(cluster):
    nodes = [cluster.add_node() for _ in range(3)]
    probe = nodes[0].exec("tc", "qdisc", "add", "dev", nodes[0].links[0].name, "root",
                          "netem", "delay", "50ms", check=False)
    if probe.returncode != 0:
        pytest.skip(f"this kernel has no netem ({probe.stderr.strip()}); delay not tested")
    for node in nodes[1:]:
        node.exec("tc", "qdisc", "add", "dev", node.links[0].name, "root",
                  "netem", "delay", "50ms")
    cluster.start_all()
    for node in nodes:
        node.wait_for_all_peers([n for n in nodes if n is not node], TWO_PASSES)
    keeps_converging(cluster, nodes)
