"""Four nodes discover each other and converge: over 60 blocks the mean block
interval stays between 0.8 and 1.6 s (the mining rule gives about 1.16 s on a
fast LAN), their heads stay within 2 heights, and every fork is resolved onto
one chain."""

from cluster import DISCOVERY_PERIOD, wait_for

BLOCKS = 60


def test_four_nodes_converge_on_one_chain(cluster):
    nodes = cluster.start_network(4)
    # The miners count their peers at every check; from the next block on the
    # network mines at its full pace.
    start = cluster.wait_for_one_chain(DISCOVERY_PERIOD * 3)

    wait_for(f"{nodes[0].name}: {BLOCKS} blocks above height {start}",
             lambda: nodes[0].head()["Height"] >= start + BLOCKS, BLOCKS * 3)
    top = cluster.wait_for_one_chain(30)
    assert top >= start + BLOCKS - 2, (start, top)

    # The intervals of the 60 blocks below the agreed height, on the one chain.
    blocks = nodes[0].chain(nodes[0].head()["Height"] - top + BLOCKS + 1)[-(BLOCKS + 1):]
    assert blocks[0]["Height"] - blocks[-1]["Height"] == BLOCKS, [b["Height"] for b in blocks]
    mean = (blocks[0]["Timestamp"] - blocks[-1]["Timestamp"]) / BLOCKS
    assert 0.8 <= mean <= 1.6, f"mean block interval {mean:.2f} s over {BLOCKS} blocks"
    miners = {block["MinerAddress"].rsplit("-", 1)[0] for block in blocks}
    assert len(miners) >= 3, f"the last {BLOCKS} blocks came from {sorted(miners)} only"
