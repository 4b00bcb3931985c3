"""A node that has no qualifying interface at start keeps running and registers
once an interface comes up."""

from cluster import DISCOVERY_PERIOD

# The registration task looks every period; then up to two passes.
REGISTRATION_AND_TWO_PASSES = 3 * DISCOVERY_PERIOD + 5


def test_node_without_interface_registers_when_one_comes_up(cluster):
    late, early = cluster.add_node(link=False), cluster.add_node()
    cluster.start_all()
    early.wait_for_log("当前活跃节点列表", DISCOVERY_PERIOD + 5)
    late.wait_for_log("当前活跃节点列表", DISCOVERY_PERIOD + 5)
    assert late.running(), f"{late.name} ended without an interface:\n{late.log()[-2000:]}"

    link = cluster.connect(late)
    early.wait_for_peers(lambda hosts: hosts == [link.address],
                         f"lists {late.name} once its interface is up",
                         REGISTRATION_AND_TWO_PASSES)
    late.wait_for_peers(lambda hosts: hosts == [early.address], f"lists {early.name}",
                        REGISTRATION_AND_TWO_PASSES)
