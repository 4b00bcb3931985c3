"""Three nodes on one bridge list each other as reachable within two discovery
passes, and a killed node leaves the others' lists within two passes."""

from cluster import DISCOVERY_PERIOD

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5  # plus start-up and the pass in progress


def test_three_nodes_find_each_other_and_forget_a_killed_one(cluster):
    nodes = [cluster.add_node() for _ in range(3)]
    cluster.start_all()

    for node in nodes:
        node.wait_for_all_peers([n for n in nodes if n is not node], TWO_PASSES)

    gone = nodes[2]
    gone.stop()
    for node in nodes[:2]:
        node.wait_for_peers(lambda hosts: gone.address not in hosts and len(hosts) == 1,
                            f"no longer lists the killed {gone.name} ({gone.address})",
                            TWO_PASSES)
    for node in nodes[:2]:
        assert node.running(), f"{node.name} ended:\n{node.log()[-2000:]}"
