"""The membership that a node's pace and quorum count. Of four nodes, one stops
cleanly and one is killed: the clean one says goodbye and stops counting at
once, the killed one goes on counting as vanished. A node restarted meanwhile
still counts the members that it knew, from its file; the administrator's
forgetting drops the vanished one at once."""

import re
import signal
import time

from cluster import DISCOVERY_PERIOD, wait_for

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
COUNTS = re.compile(r"\[ DNS-SD\] 成员: (\d+) 个活跃, (\d+) 个失联")


def counts(node, since=0):
    """The last (active, vanished) that the node logged since `since`."""
    found = COUNTS.findall(node.log(since))
    return tuple(int(n) for n in found[-1]) if found else None


def test_a_clean_stop_leaves_and_a_killed_node_goes_on_counting(cluster):
    nodes = cluster.start_network(4)
    watcher, peer, stopped, killed = nodes
    wait_for("the watcher counts three active peers", lambda: counts(watcher) == (3, 0),
             TWO_PASSES)

    since = watcher.log_size()
    began = time.monotonic()
    assert stopped.stop(signal.SIGTERM) == 0
    watcher.wait_for_log(f"已离开", 5, since=since)
    left = watcher.log(since)
    assert stopped.address in left.split("已离开")[0].splitlines()[-1], left
    # At once, not at the end of the pass.
    assert counts(watcher, since) == (2, 0), watcher.log(since)
    assert time.monotonic() - began < 5

    since = watcher.log_size()
    killed.stop(signal.SIGKILL)
    wait_for("the killed node is vanished, not gone", lambda: counts(watcher, since) == (1, 1),
             TWO_PASSES)
    time.sleep(DISCOVERY_PERIOD)
    assert "已离开" not in watcher.log(since), watcher.log(since)
    assert counts(watcher, since) == (1, 1)

    # Restarted during the silence, the watcher still counts the killed node.
    assert watcher.stop(signal.SIGTERM) == 0
    since = watcher.log_size()
    watcher.start()
    wait_for("the restarted watcher counts the vanished node from its file",
             lambda: counts(watcher, since) == (1, 1), TWO_PASSES)
    members = watcher.get_json("/members")
    vanished = [m for m in members if not m["Active"]]
    assert [m["Addresses"] for m in vanished] == [[killed.address]], members

    # The administrator forgets it at once.
    status, body = watcher.api("DELETE", "/members/vanished")
    assert status == 200 and '"Forgotten":1' in body, (status, body)
    assert [m["Addresses"] for m in watcher.get_json("/members")] == [[peer.address]]
