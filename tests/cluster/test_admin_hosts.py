"""Administrator-specified hosts: a host given by name is tested by that name and
listed exactly as written; a host that is administrator-specified and also
discovered is listed twice."""

from cluster import DISCOVERY_PERIOD

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5


def test_named_and_doubly_known_hosts(cluster):
    first, second = cluster.add_node(), cluster.add_node()
    first.start(hosts={"peer-two": second.address})
    second.start()
    first.wait_for_peers(lambda hosts: hosts == [second.address],
                         f"lists {second.name} as discovered only", TWO_PASSES)

    first.add_peers(["peer-two", second.address])
    expected = sorted([second.address, second.address, "peer-two"])
    first.wait_for_peers(lambda hosts: sorted(hosts) == expected,
                         f"lists {expected} as reachable", TWO_PASSES)
    peers = first.peers()
    assert sorted(peers) == sorted([("peer-two", True, True), (second.address, True, True),
                                    (second.address, False, True)]), peers
    first.wait_for_log("用户指定节点 <peer-two> 是可 ping 通的", DISCOVERY_PERIOD)
