"""Restarts: a node stopped with SIGTERM backs its chain up, restores it from
backup.db at its next start and catches up with the network; a node killed with
SIGKILL has its chain in backup.db up to about a second before the kill,
restarts from there and catches up from its peers."""

import re
import signal
import sqlite3

from cluster import DISCOVERY_PERIOD, wait_for

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
SWITCH = "[ Switch] 已切换到拉取自网络的更长链"
RESTORED = re.compile(r"\[ Backup\] 从备份数据库恢复区块, 共 (\d+) 个区块，当前区块高度 (\d+), UUID (\d+)")


def restored(node, since):
    """(blocks, height, head UUID) of the node's restore, once it is logged."""
    node.wait_for_log("[ Backup] 从备份数据库恢复区块", 30, since=since)
    return tuple(int(n) for n in RESTORED.search(node.log(since)).groups())


def last_backed_up(node):
    """UUID and height of the last block in the node's backup.db."""
    with sqlite3.connect(node.workdir / "backup.db") as db:
        uuid, height = db.execute(
            "SELECT UUID, Height FROM backup ORDER BY ID DESC LIMIT 1").fetchone()
    return int(uuid), int(height)


def test_restart_after_sigterm_and_after_sigkill(cluster):
    nodes = cluster.start_network(3)
    node = nodes[2]
    cluster.wait_for_one_chain(TWO_PASSES)
    height = node.head()["Height"]
    assert height > 0

    assert node.stop(signal.SIGTERM) == 0, node.log()[-2000:]
    uuid, backed_up = last_backed_up(node)
    assert backed_up >= height
    since = node.log_size()
    node.start()
    blocks, restored_height, head = restored(node, since)
    assert (restored_height, head) == (backed_up, uuid)
    # The genesis block and every block above it, each in one row, and the
    # blocks of forks that were the head for a while.
    assert blocks >= backed_up + 1
    with sqlite3.connect(node.workdir / "backup.db") as db:
        assert db.execute("SELECT count(*) = count(DISTINCT UUID) FROM backup").fetchone()[0]
    node.wait_for_log(SWITCH, TWO_PASSES, since=since)
    cluster.wait_for_one_chain(TWO_PASSES)

    # Killed: the file holds the chain as it grew until about a second before,
    # the next start restores that and pulls everything above it from the peers.
    reached = node.head()["Height"]
    assert node.stop(signal.SIGKILL) == -signal.SIGKILL
    uuid, backed_up = last_backed_up(node)
    assert backed_up >= reached - 3
    since = node.log_size()
    node.start()
    assert restored(node, since)[1:] == (backed_up, uuid)
    node.wait_for_log(SWITCH, TWO_PASSES, since=since)
    wait_for(f"{node.name}: above height {reached}, reached before it was killed",
             lambda: node.head()["Height"] > reached, TWO_PASSES)
    cluster.wait_for_one_chain(TWO_PASSES)
