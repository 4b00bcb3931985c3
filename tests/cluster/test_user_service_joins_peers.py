"""The user service end to end: two nodes joined with POST /api/v1/peers list
each other as administrator-specified and reachable after the next pass; a
transaction submitted to one node with confirmation=3 answers 201 and is listed
with its score on every node of the network; DELETE /api/v1/peers/HOST removes
the entry on both sides."""

import json

from cluster import DISCOVERY_PERIOD

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5


def administrator_specified(node):
    return sorted(host for host, specified, reachable in node.peers() if specified)


def test_join_submit_and_part_through_the_user_service(cluster):
    first, second, third = cluster.start_network(3)

    status, text = first.user("POST", "/api/v1/peers", second.address)
    assert status == 201, f"{first.name}: POST /api/v1/peers answered {status}: {text!r}"
    # Each side lists the other twice from the next pass on: discovered, and
    # administrator-specified; both reachable.
    for node, other in ((first, second), (second, first)):
        node.wait_for_peers(lambda hosts, other=other: hosts.count(other.address) == 2,
                            f"lists {other.address} as discovered and as specified", TWO_PASSES)
        assert (other.address, True, True) in node.peers(), node.peers()
    assert administrator_specified(third) == []

    tx = {"OwnerID": 4242, "Nonce": 0, "Data": "round trip"}
    status, text = first.submit(tx, confirmation=3)
    assert status == 201, f"{first.name}: submission answered {status}: {text!r}"
    assert first.score_of(tx) >= 3, first.owned(tx["OwnerID"])
    # Every node's chain holds it as deep (give the others a block to catch up).
    cluster.wait_for_tx_everywhere(tx, 3, 10)
    # And a user of another node reads it through that node's user service.
    status, text = third.user("GET", "/api/v1/transactions?owner=4242")
    assert status == 200, f"{third.name}: GET /api/v1/transactions answered {status}: {text!r}"
    assert [entry["Tx"] for entry in json.loads(text)] == [tx], text

    status, text = first.user("DELETE", f"/api/v1/peers/{second.address}")
    assert status == 204, f"{first.name}: DELETE /api/v1/peers answered {status}: {text!r}"
    for node, other in ((first, second), (second, first)):
        node.wait_for_peers(lambda hosts, other=other: hosts.count(other.address) == 1,
                            f"lists {other.address} as discovered only", TWO_PASSES)
        assert administrator_specified(node) == [], node.peers()
