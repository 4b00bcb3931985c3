"""A change of a registered interface (here its MTU) makes the node withdraw its
registration and register anew; an independent browser (python3-zeroconf) sees
the withdrawal and then the instance again, with the same address and port."""


from cluster import DISCOVERY_PERIOD, wait_for
from test_zeroconf_interop import TWO_PASSES, node_beside_zeroconf, zeroconf_events


def test_mtu_change_registers_anew(cluster):
    node, other, output = node_beside_zeroconf(cluster)
    wait_for(f"zeroconf: sees {node.name}'s instance", lambda: zeroconf_events(output, node),
             TWO_PASSES)

    node.ip("link", "set", "eth0", "mtu", "1400")
    # The registration task looks once a period.
    def registered_anew():
        events = zeroconf_events(output, node)
        goodbyes = [i for i, event in enumerate(events) if "goodbye" in event]
        again = [event for event in events[goodbyes[0]:] if "name" in event] if goodbyes else []
        return again[0] if again else None

    again = wait_for(f"zeroconf: sees {node.name} withdrawn and registered anew",
                     registered_anew, DISCOVERY_PERIOD + 10)
    assert again["addresses"] == [node.address] and again["port"] == 56781, again
    node.wait_for_peers(lambda hosts: hosts == [other.address],
                        f"still lists {other.address}", TWO_PASSES)
