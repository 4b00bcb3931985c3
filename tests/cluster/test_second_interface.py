"""A node whose interface set changes registers anew: a second interface on
another network makes it known there."""

from cluster import DISCOVERY_PERIOD

# The registration task looks every period; then up to two passes.
REGISTRATION_AND_TWO_PASSES = 3 * DISCOVERY_PERIOD + 5


def test_second_interface_is_registered_on_the_new_network(cluster):
    mover, neighbour = cluster.add_node(), cluster.add_node()
    stranger = cluster.add_node(bridge="br1", subnet="10.78.0")
    cluster.start_all()
    neighbour.wait_for_peers(lambda hosts: hosts == [mover.address],
                             f"lists {mover.name}", REGISTRATION_AND_TWO_PASSES)
    assert stranger.reachable_hosts() == [], "the second network is reachable before it is joined"

    second = cluster.connect(mover, bridge="br1", subnet="10.78.0")
    stranger.wait_for_peers(lambda hosts: hosts == [second.address],
                            f"lists {mover.name} by its new address {second.address}",
                            REGISTRATION_AND_TWO_PASSES)
    mover.wait_for_peers(lambda hosts: sorted(hosts) == sorted([neighbour.address,
                                                                 stranger.address]),
                         "lists the nodes of both networks", REGISTRATION_AND_TWO_PASSES)
    neighbour.wait_for_peers(lambda hosts: hosts == [mover.address],
                             f"still lists {mover.name} on the first network",
                             REGISTRATION_AND_TWO_PASSES)
