"""A node whose link comes up before its address (as with a DHCP lease that comes
later), and whose address is later replaced, publishes the address it has now:
its peer lists it at each address within a discovery pass or two of the change."""

import time

from cluster import DISCOVERY_PERIOD

# The registration task looks every period; then up to two passes.
REGISTRATION_AND_TWO_PASSES = 3 * DISCOVERY_PERIOD + 5


def test_node_publishes_its_address_after_each_change(cluster):
    late, peer = cluster.add_node(), cluster.add_node()
    link = late.links[0]
    late.ip("addr", "flush", "dev", link.name)
    cluster.start_all()
    time.sleep(5)
    late.ip("addr", "add", f"{link.address}/24", "dev", link.name)
    peer.wait_for_peers(lambda hosts: hosts == [link.address],
                        f"lists {late.name} once it has an address", REGISTRATION_AND_TWO_PASSES)

    replaced = "10.77.0.101"
    late.ip("addr", "del", f"{link.address}/24", "dev", link.name)
    late.ip("addr", "add", f"{replaced}/24", "dev", link.name)
    peer.wait_for_peers(lambda hosts: hosts == [replaced],
                        f"lists {late.name} at its new address {replaced}",
                        REGISTRATION_AND_TWO_PASSES)
