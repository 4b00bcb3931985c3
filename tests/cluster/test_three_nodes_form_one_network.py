"""Three nodes on one bridge form one network: once they list each other, each
mines about a third of the blocks at a network rate of about one a second,
announcements and pulls flow, and their heads stay within 2 heights."""

import time
from collections import Counter

from cluster import DISCOVERY_PERIOD

MINUTE = 60
SAMPLE_EVERY = 5
SETTLE = 3


def test_three_nodes_mine_as_one_network(cluster):
    nodes = cluster.start_network(3)
    # The miners adapt to the peer count at their next check; let the pace settle.
    time.sleep(DISCOVERY_PERIOD)
    cluster.wait_for_heads_within(2, 30)

    start = nodes[0].head()["Height"]
    began = time.monotonic()
    while time.monotonic() - began < MINUTE:
        time.sleep(SAMPLE_EVERY)
        # The nodes are read one after the other while blocks keep coming, so a
        # reading may catch one mid-pull; a gap must close within moments.
        cluster.wait_for_heads_within(2, SETTLE)
    elapsed = time.monotonic() - began
    made = nodes[0].head()["Height"] - start
    assert 0.6 <= elapsed / made <= 2.0, f"{made} blocks in {elapsed:.0f} s"

    # Each node's share of the minute's blocks on one node's chain.
    shares = Counter(block["MinerAddress"].rsplit("-", 1)[0] for block in nodes[0].chain(made))
    for node in nodes:
        share = shares[node.name] / made
        assert 0.12 <= share <= 0.6, f"{node.name} mined {share:.0%} of {made} blocks: {shares}"
    for node in nodes:
        assert "接收到其它矿工开采的区块" in node.log(), f"{node.name} received no announcement"
