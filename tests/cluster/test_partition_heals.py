"""A partition: for 30 s one node of four neither receives nor sends blocks,
announcements or API requests, while every node keeps mining. The majority
confirms a transaction meanwhile; when the partition ends the network heals onto
one chain, the isolated node logs its switch to the majority's chain, and the
transaction is on every node.

The partition cuts the ledger's traffic and leaves discovery (multicast DNS and
ping) alone, so every node keeps counting all its peers and mines its share of
the network's pace: the majority mines three blocks to the isolated node's one.
With the link pulled instead, each side counts only itself within a pass and
mines at the whole network's pace, and which side ends the partition higher is
a matter of chance."""

import shutil
import time

import pytest

from cluster import DISCOVERY_PERIOD, wait_for

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
PARTITION = 30
SWITCH = "[ Switch] 已切换到拉取自网络的更长链"
# Block announcements (dropped), and block delivery, monitor API and user
# service (refused, so that a majority node's transaction broadcaster does not
# wait out its time limit on the isolated node at every pass).
LEDGER_PORTS = {"udp": ("56782", "drop"),
                "tcp": ("{ 56780, 56783, 56784 }", "reject with tcp reset")}


def cut(node):
    link = node.links[0].name
    node.exec("nft", "add", "table", "inet", "partition")
    for chain, hook, direction in (("in", "input", "iifname"), ("out", "output", "oifname")):
        node.exec("nft", "add", "chain", "inet", "partition", chain,
                  f"{{ type filter hook {hook} priority 0; }}")
        for protocol, (ports, verdict) in LEDGER_PORTS.items():
            for end in ("dport", "sport"):
                node.exec("nft", "add", "rule", "inet", "partition", chain, direction, link,
                          protocol, end, ports, *verdict.split())


def heal(node):
    node.exec("nft", "delete", "table", "inet", "partition")


def test_partition_heals_onto_the_majority_chain(cluster):
    if shutil.which("nft") is None:
        pytest.skip("nft is not installed (scripts/install-deps installs nftables)")
    nodes = cluster.start_network(4)
    majority, isolated = nodes[:3], nodes[3]
    cluster.wait_for_one_chain(TWO_PASSES)

    cut(isolated)
    began = time.monotonic()
    since = isolated.log_size()
    tx = {"OwnerID": 77, "Nonce": 0, "Data": "kept through the partition"}
    # Until the partition ends the majority mines at three quarters of the
    # network's pace, and that pace wanders: the miners' estimate of the block
    # time comes from one pair of blocks, and a run of low draws leaves the
    # majority's chain still for 8 s at times. A depth of 8 (27 s) asks for nine
    # blocks where about twenty are due; a depth of 5 (18 s, six blocks where
    # about thirteen are due) ran out of time on a loaded machine.
    status, text = majority[0].submit(tx, confirmation=8)
    assert status == 201, f"{majority[0].name}: submission answered {status}: {text!r}"
    assert isolated.score_of(tx) is None

    time.sleep(max(PARTITION - (time.monotonic() - began), 0))
    heights = cluster.heights()
    assert heights[majority[0].name] > heights[isolated.name], heights
    assert all(host in isolated.reachable_hosts() for host in (n.address for n in majority))
    heal(isolated)

    isolated.wait_for_log(SWITCH, 20, since=since)
    cluster.wait_for_one_chain(TWO_PASSES)
    cluster.wait_for_tx_everywhere(tx, 3, 10)
