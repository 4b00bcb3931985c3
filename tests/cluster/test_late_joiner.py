"""A late joiner: two nodes restore a chain of 1,200 blocks from their backup
files (written here in the backup table's own form) and mine on; a third node
that starts later with an empty chain catches up with them from its peers."""

import random
import shutil
import sqlite3
import time

from cluster import DISCOVERY_PERIOD

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
LENGTH = 1200
BLOCK_TIME = 1.16

# The backup table exactly as the node creates it.
BACKUP_TABLE = """CREATE TABLE IF NOT EXISTS backup (
\t\tID INTEGER PRIMARY KEY AUTOINCREMENT,
\t\tTimestamp REAL,
\t\tMinerAddress TEXT,
\t\tUUID TEXT,
\t\tHeight TEXT,
\t\tParentUUID TEXT,
\t\tTransactions TEXT
\t);"""


def write_chain(path, length):
    """A chain of `length` blocks above the genesis block, mined by three
    miners about a block time apart up to now, one transaction every tenth
    block; returns the head's UUID."""
    rng = random.Random(7)
    uuids = [rng.getrandbits(64) | 1 for _ in range(length)]
    assert len(set(uuids)) == length
    now = time.time()
    rows = []
    parent = 0
    for height, uuid in enumerate(uuids, start=1):
        txs = "null"
        if height % 10 == 0:
            txs = f'[{{"OwnerID":5,"Nonce":{height // 10 - 1},"Data":"seed"}}]'
        rows.append((now - (length - height) * BLOCK_TIME, f"seed{height % 3}-1", str(uuid),
                     str(height), str(parent), txs))
        parent = uuid
    with sqlite3.connect(path) as db:
        db.execute(BACKUP_TABLE)
        db.executemany("INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
                       "Transactions) VALUES (?, ?, ?, ?, ?, ?)", rows)
    return parent


def test_late_joiner_catches_up_a_long_chain(cluster):
    seeded = [cluster.add_node() for _ in range(2)]
    head = write_chain(seeded[0].workdir / "backup.db", LENGTH)
    shutil.copy(seeded[0].workdir / "backup.db", seeded[1].workdir / "backup.db")
    for node in seeded:
        node.start()
        node.wait_for_log(f"当前区块高度 {LENGTH}, UUID {head}", 30)
    seeded[0].wait_for_all_peers(seeded[1:], TWO_PASSES)

    joiner = cluster.add_node()
    joiner.start()
    joiner.wait_for_log("[ Backup] 备份数据库中没有区块可供恢复", 30)
    height = cluster.wait_for_one_chain(2 * TWO_PASSES)
    assert height > LENGTH
    assert joiner.block_at(LENGTH) == head
    assert len(joiner.owned(5)) == LENGTH // 10
