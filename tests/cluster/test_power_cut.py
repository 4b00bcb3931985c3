"""A power cut of the whole network during a submission load: every node is
killed with SIGKILL at one instant while transactions are being submitted on
every node. A 201 is a promise: each transaction answered 201 must be in the
answering node's backup.db at the cut, and on every node's chain once the
restarted nodes have converged. Three rounds."""

import json
import random
import signal
import sqlite3
import threading
import time

from cluster import DISCOVERY_PERIOD, wait_for

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
ROUNDS = 3
DEPTHS = (2, 3, 2, 3)  # submissions per node and round


def file_transactions(node):
    """Every transaction in the node's backup.db, as (OwnerID, Nonce, Data), and
    the file's integrity check. Read through a connection that may write: a
    kill in the middle of a commit leaves a hot journal, which such a
    connection rolls back first, as the node does when it starts again; a
    read-only one cannot, and fails."""
    with sqlite3.connect(node.workdir / "backup.db") as db:
        check = db.execute("PRAGMA integrity_check").fetchone()[0]
        held = set()
        for (text,) in db.execute("SELECT Transactions FROM backup"):
            for tx in json.loads(text) or []:
                held.add((tx["OwnerID"], tx["Nonce"], tx["Data"]))
    return held, check


def key(tx):
    return (tx["OwnerID"], tx["Nonce"], tx["Data"])


def test_every_201_survives_a_power_cut_of_the_whole_network(cluster):
    nodes = cluster.start_network(3)
    cluster.wait_for_one_chain(TWO_PASSES)
    rng = random.Random()
    report = []
    for round_number in range(1, ROUNDS + 1):
        answers = []  # (node, tx, depth, status)
        lock = threading.Lock()

        def submit(node, tx, depth):
            status, _ = node.submit(tx, depth)
            with lock:
                answers.append((node, tx, depth, status))

        threads = []
        for node in nodes:
            for depth in DEPTHS:
                tx = {"OwnerID": rng.randrange(1, 2**32), "Nonce": 0,
                      "Data": f"round {round_number} via {node.name} at depth {depth}"}
                threads.append(threading.Thread(target=submit, args=(node, tx, depth)))
        for thread in threads:
            thread.start()
            time.sleep(0.25)
        # The cut comes while submissions are still waiting for their depth.
        wait_for("some submissions answered 201",
                 lambda: sum(1 for answer in answers if answer[3] == 201) >= 3, 20, interval=0.1)
        for node in nodes:
            node.process.send_signal(signal.SIGKILL)
        for node in nodes:
            node.process.wait(timeout=30)
        for thread in threads:
            thread.join(timeout=60)

        promised = [(node, tx) for node, tx, _, status in answers if status == 201]
        for node in nodes:
            held, check = file_transactions(node)
            assert check == "ok", f"{node.name}: integrity check: {check}"
            for answered_by, tx in promised:
                if answered_by is node:
                    assert key(tx) in held, f"{node.name} answered 201 for {tx}, not in its file"

        since = {node.name: node.log_size() for node in nodes}
        for node in nodes:
            node.start()
        for node in nodes:
            node.wait_for_log("[ Backup] 从备份数据库恢复区块, 共", 30, since=since[node.name])
        for node in nodes:
            node.wait_for_all_peers([other for other in nodes if other is not node], TWO_PASSES)
        cluster.wait_for_one_chain(TWO_PASSES)
        kept = 0
        for _, tx in promised:
            cluster.wait_for_tx_everywhere(tx, 0, TWO_PASSES)
            kept += 1
        report.append(f"round {round_number}: {kept}/{len(promised)} kept of "
                      f"{len(answers)} submissions")
    print("\n" + "\n".join(report))
