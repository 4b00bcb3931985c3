"""Looking up a name at a name server that never answers holds up nothing else:
while requests that name such a peer wait for their lookups, the node's blocks
still reach its peer at an IP address and join that peer's chain."""

import time

from cluster import DISCOVERY_PERIOD, USER_PORT

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
WINDOW = 20  # seconds of mining while the lookups hang
# An address on the nodes' subnet that no one has: queries to it go unanswered.
SILENT = "nameserver 10.77.0.250\noptions timeout:5 attempts:2\n"


def test_blocks_reach_an_ip_peer_while_lookups_hang(cluster):
    node, peer = cluster.add_node(), cluster.add_node()
    node.start(resolv_conf=SILENT)
    node.wait_for_log("[ Miner ] 启动矿工", 30)
    instance = node.head()["MinerAddress"]
    peer.start()
    node.wait_for_all_peers([peer], TWO_PASSES)
    peer.wait_for_all_peers([node], TWO_PASSES)
    cluster.wait_for_heads_within(1, 10)

    start = peer.head()["Height"]
    for i in range(8):
        node.spawn("curl", "-s", "-m", "60", "-X", "POST", "--data-binary", f'"silent{i}.example"',
                   f"http://127.0.0.1:{USER_PORT}/api/v1/peers",
                   output=node.workdir / f"lookup{i}.out")
    time.sleep(WINDOW)

    mined_here = [block for block in peer.chain(200)
                  if block["Height"] > start and block["MinerAddress"] == instance]
    assert len(mined_here) >= 3, (
        f"{peer.name}'s chain holds {len(mined_here)} of {node.name}'s blocks from the last "
        f"{WINDOW} s")
