"""A node whose instance name (and host name) another responder takes over after
the node's registration was established goes on under an alternative name, so
that its peers list it again; the blocks it mines keep its miner address."""

from pathlib import Path

import pytest

from cluster import DISCOVERY_PERIOD

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
HELPER = Path(__file__).resolve().parent / "zeroconf_peer.py"


def test_node_is_listed_again_after_its_name_is_claimed(cluster):
    pytest.importorskip("zeroconf", reason="python3-zeroconf is not installed")
    node, peer, claimer = cluster.add_node(), cluster.add_node(), cluster.add_node("zc")
    node.start()
    node.wait_for_log("[ Miner ] 启动矿工", 30)
    instance = node.head()["MinerAddress"]
    peer.start()
    peer.wait_for_peers(lambda hosts: hosts == [node.address], f"lists {node.name}", TWO_PASSES)

    claimer.spawn("/usr/bin/python3", str(HELPER), instance, claimer.address, "--claim",
                  output=claimer.workdir / "zeroconf.out")
    # The claimer answers under the old name: a list that holds it comes from a
    # pass after the claim, and the node must be in that list too.
    peer.wait_for_peers(lambda hosts: sorted(hosts) == sorted([node.address, claimer.address]),
                        f"lists {node.name} under its new name beside the claimer", TWO_PASSES)
    assert f"[ DNS-SD] 实例名 {instance} 已被其它主机占用, 改用 {instance} #2" in node.log()
    assert node.log().count("已被其它主机占用, 改用") <= 2, node.log()[-3000:]
    miners = {block["MinerAddress"] for block in node.chain(30)}
    assert instance in miners and not any("#" in miner for miner in miners), miners
