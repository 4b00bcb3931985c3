"""What backup.db keeps when things go wrong around it: a node killed at random
moments while its batches are large, a disk that fills and is freed, and an
operator's sqlite3 shell holding a read transaction during a commit."""

import random
import re
import signal
import sqlite3
import subprocess
import time

from cluster import wait_for

RESTORED = re.compile(r"\[ Backup\] 从备份数据库恢复区块, 共 (\d+) 个区块，当前区块高度 (\d+), UUID (\d+)")
WRITE_FAILED = "[ Backup] 写入备份数据库失败: "
OPERATOR_PORT = 56785

# Posts transactions of 1 KiB with fresh owners to the node's monitor as fast as
# one connection allows, for `seconds`; a node that is down is waited for.
LOADER = """
import http.client, json, random, sys, time
end = time.monotonic() + float(sys.argv[1])
body = lambda: json.dumps({"OwnerID": random.randrange(1, 2**32), "Nonce": 0, "Data": "x" * 1024})
connection = None
while time.monotonic() < end:
    try:
        connection = connection or http.client.HTTPConnection("127.0.0.1", 56780, timeout=2)
        connection.request("POST", "/transactions", body(), {"Content-Type": "application/json"})
        connection.getresponse().read()
    except (OSError, http.client.HTTPException):
        connection = None
        time.sleep(0.05)
"""


def last_row(path):
    """(UUID, Height) of the file's last row, or None without one; and the
    file's integrity check, as an operator's sqlite3 shell runs it (which, like
    every connection that may write, first rolls back a commit that a kill cut
    short)."""
    check = subprocess.run(["sqlite3", str(path), "PRAGMA integrity_check"], check=True,
                           capture_output=True, text=True).stdout.strip()
    with sqlite3.connect(path) as db:
        row = db.execute("SELECT UUID, Height FROM backup ORDER BY ID DESC LIMIT 1").fetchone()
    return (int(row[0]), int(row[1])) if row else None, check


def row_count(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT count(*) FROM backup").fetchone()[0]


def test_sigkill_at_random_moments_of_large_batches(cluster):
    node = cluster.add_node()
    path = node.workdir / "backup.db"
    rng = random.Random()
    node.spawn("/usr/bin/python3", "-c", LOADER, "240", output=cluster.root / "loader.log")
    kills = 30
    for kill in range(kills):
        expected = last_row(path)[0] if path.exists() else None
        since = node.log_size()
        node.start()
        if expected is not None and expected[1] > 0:
            node.wait_for_log("[ Backup] 从备份数据库恢复区块, 共", 60, since=since)
            restored = RESTORED.search(node.log(since)).groups()
            assert (int(restored[2]), int(restored[1])) == expected, f"kill {kill}"
        else:
            node.wait_for_log("[ Backup] ", 60, since=since)
        time.sleep(rng.uniform(0.5, 2.5))
        assert node.stop(signal.SIGKILL) == -signal.SIGKILL
        _, check = last_row(path)
        assert check == "ok", f"kill {kill}: integrity check: {check}"
    # No start failed to read the file, and no batch failed. (A file that held
    # only the genesis block restores nothing: "恢复区块失败", as it should.)
    log = node.log()
    for failure in ("无法打开备份数据库", "无法从备份数据库读取区块", "无法读取", WRITE_FAILED):
        assert failure not in log, failure
    # The batches were large: the file holds many transactions.
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        size = db.execute("SELECT sum(length(Transactions)) FROM backup").fetchone()[0]
    assert size > 10 << 20, f"only {size} bytes of transactions were written"


def test_a_full_disk_is_reported_and_recovered_from(cluster):
    node = cluster.add_node()
    # The working directory on a small disk of its own; the log elsewhere.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(node.workdir)],
                   check=True)
    node.log_path = cluster.root / "node1.log"
    filler = node.workdir / "filler"
    try:
        node.start()
        path = node.workdir / "backup.db"
        wait_for("rows in backup.db", lambda: path.exists() and row_count(path) > 0, 20)
        # A lone node mines at each half-second check with even odds, so a
        # 201 is asked for at a depth whose wait (12 s) no run of bad luck
        # outlasts; at depth 0 (3 s) one run in 64 found no block in time.
        tx = {"OwnerID": random.randrange(1, 2**32), "Nonce": 0, "Data": "before"}
        assert node.submit(tx, 3)[0] == 201

        with open(filler, "wb") as out:
            try:
                while True:
                    out.write(b"\0" * 65536)
                    out.flush()
            except OSError:
                pass
        height = node.head()["Height"]
        for index in range(3):
            tx = {"OwnerID": random.randrange(1, 2**32), "Nonce": 0, "Data": f"full {index}"}
            status, body = node.submit(tx, 0)
            assert status == 503, (status, body)
        node.wait_for_log(WRITE_FAILED, 10)
        assert node.running()
        assert node.head()["Height"] > height, "mining goes on while the disk is full"
        assert node.log().count(WRITE_FAILED) == 1, node.log()[-3000:]

        filler.unlink()
        node.wait_for_log("[ Backup] 备份数据库重新可写", 10)
        tx = {"OwnerID": random.randrange(1, 2**32), "Nonce": 0, "Data": "after"}
        assert node.submit(tx, 3)[0] == 201
        assert last_row(path)[1] == "ok"
    finally:
        node.stop()
        subprocess.run(["umount", "--lazy", str(node.workdir)], check=False)


def test_a_reader_holding_the_file_delays_a_commit_without_failing_it(cluster):
    node = cluster.add_node()
    path = node.workdir / "backup.db"
    node.start()
    wait_for("rows in backup.db", lambda: path.exists() and row_count(path) > 0, 20)
    rows_before = row_count(path)
    shell = subprocess.Popen(["sqlite3", str(path)], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, text=True)
    shell.stdin.write("BEGIN; SELECT count(*) FROM backup;\n")
    shell.stdin.flush()
    held_from = time.monotonic()
    time.sleep(0.5)
    # Answered only once the block is on disk, so after the shell lets go.
    tx = {"OwnerID": random.randrange(1, 2**32), "Nonce": 0, "Data": "read around"}
    submitted = subprocess.Popen(
        ["ip", "netns", "exec", node.ns, "curl", "-s", "-m", "20", "-o", "/dev/null", "-w",
         "%{http_code}", "-X", "POST", "--data-binary",
         f'{{"OwnerID":{tx["OwnerID"]},"Nonce":0,"Data":"read around"}}',
         "http://127.0.0.1:56784/api/v1/transactions?confirmation=2"],
        stdout=subprocess.PIPE, text=True)
    time.sleep(max(0.0, 5 - (time.monotonic() - held_from)))
    # The node's commit waits meanwhile, and its pending lock keeps new
    # readers out; the submission is still unanswered.
    assert submitted.poll() is None
    shell.stdin.write("COMMIT;\n.quit\n")
    shell.stdin.close()
    assert shell.wait(timeout=10) == 0
    assert submitted.communicate(timeout=30)[0] == "201"
    assert row_count(path) > rows_before
    assert WRITE_FAILED not in node.log()
    status, metrics = node.api("GET", "/metrics", port=OPERATOR_PORT)
    assert status == 200
    assert 'vorneth_backup_runs_total{result="failed"} 0' in metrics, metrics
