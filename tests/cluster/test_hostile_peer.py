"""A hostile host on the LAN: one peer that answers every call of a node with the
worst it can (hostile_peer.py), one way per row. Two honest nodes and the
hostile one share a bridge; the first node lists the hostile one as an
administrator-specified peer, so that its sync checks, its transaction posts and
its peer requests all reach it, and its pulls ask it for blocks.

Each row: the node stays up and ends no task abnormally, its peak memory stays
bounded, its monitor API keeps answering, it goes on following the honest
network (pulling the honest peer's blocks as they come), and a user's requests get the answers they get from a peer that never
answers: joining the hostile peer fails with 502 in bounded time, and a
transaction still reaches the honest peer and is confirmed. A peer that tells
of a head far ahead costs a user's requests a few seconds at most.

Then a hundred submissions that would wait for ever, whose clients leave: their
broadcasts stop when the clients go, and while they wait, reads keep their
ordinary latency.
"""

import json
import math
import re
import threading
import time
from pathlib import Path

import pytest

from cluster import DISCOVERY_PERIOD, Cluster, wait_for

HOSTILE = Path(__file__).resolve().parent / "hostile_peer.py"
USER_LOAD = Path(__file__).resolve().parent / "user_load.py"
TWO_PASSES = 2 * DISCOVERY_PERIOD + 5
# Far above an honest node (about 45 MB) and far below what an answer of the
# hostile peer would make it hold if read whole or stored repeatedly.
PEAK_BOUND_KB = 1 << 20
# The longest that a user's request to join the hostile peer may take: the
# user service's time limit per call, and then some.
JOIN_ANSWER_WITHIN = 15
# A peer that tells of a head far ahead holds the transaction and owner requests
# back only while a sync check looks whether this node catches up: the check's
# window for heights (at most 1 s) and one poll of the head (2 s), since the
# head then rises no faster than mining. A user's request waits at most that,
# and some margin, at the 99th percentile.
HELD_AT_MOST = 5
# GET /api/v1/owners timed across a row that holds requests: two a second, for
# more than two sync checks.
TIMED_GETS, GET_INTERVAL = 60, 0.5
ROW_SECONDS = 2 * DISCOVERY_PERIOD / 1.5  # more than one sync check


def p99(seconds):
    ranked = sorted(seconds)
    return ranked[math.ceil(0.99 * len(ranked)) - 1]


def start_gets(node, count, output):
    """Starts timing `count` GETs of /api/v1/owners on `node`, two a second."""
    return node.spawn("/usr/bin/python3", str(USER_LOAD), "gets", str(count), str(GET_INTERVAL),
                      output=output)


def gets_timed(process, output):
    """The times of the GETs that start_gets started, once all are answered:
    within the load's own limit per request (120 s) after the last is sent."""
    process.wait(timeout=TIMED_GETS * GET_INTERVAL + 130)
    return json.loads(output.read_text().splitlines()[-1])["seconds"]


def peak_kb(node):
    status = Path(f"/proc/{node.process.pid}/status").read_text()
    return int(next(line for line in status.splitlines() if line.startswith("VmHWM:")).split()[1])


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    with Cluster(label="hostile") as cluster:
        first, second = cluster.add_node(), cluster.add_node()
        hostile = cluster.add_node(name="hostile")  # a namespace only: no node runs there
        first.start()
        second.start()
        first.wait_for_all_peers([second], TWO_PASSES)
        first.add_peers([hostile.address])
        first.wait_for_peers(lambda hosts: hostile.address in hosts,
                             "lists the hostile peer as reachable", TWO_PASSES)
        yield cluster, first, second, hostile


def start_hostile(hostile, args, output):
    process = hostile.spawn("/usr/bin/python3", str(HOSTILE), hostile.address, *args,
                            output=output)
    wait_for("hostile peer ready", lambda: "ready" in output.read_text()
             or process.poll() is not None, 10)
    assert process.poll() is None, output.read_text()
    return process


# (row, the hostile peer's arguments, what POST /api/v1/peers with it answers)
ROWS = [
    ("http huge Content-Length", ["--http", "huge-length"], 502),
    ("http endless chunked body", ["--http", "endless-chunked"], 502),
    ("http endless body to the close", ["--http", "endless-close"], 502),
    ("http endless header", ["--http", "endless-header"], 502),
    ("http one byte a second", ["--http", "trickle"], 502),
    ("http garbage", ["--http", "garbage"], 502),
    ("http status of 20 digits", ["--http", "bad-status"], 502),
    ("http redirect loop", ["--http", "redirect-loop"], 502),
    # A redirect to another host or port is the answer, not followed.
    ("http redirect to a silent port", ["--http", "redirect-silent"], 201),
    ("http redirect to the node's own user service", ["--http", "redirect-home"], 201),
    ("http never answers", ["--http", "silent"], 502),
    ("http head far ahead", ["--http", "far-ahead"], 201),
    ("grpc block at the size limit", ["--grpc", "at-limit", "--http", "silent"], 502),
    ("grpc answer beyond the size limit", ["--grpc", "too-large", "--http", "silent"], 502),
    ("grpc garbage", ["--grpc", "garbage", "--http", "silent"], 502),
    ("grpc another block", ["--grpc", "other", "--http", "silent"], 502),
    ("grpc endless branch", ["--grpc", "endless", "--http", "silent"], 502),
    ("grpc never answers", ["--grpc", "hold", "--http", "silent"], 502),
    ("grpc endless branch of 8 MiB blocks", ["--grpc", "endless-big", "--http", "silent"], 502),
    ("grpc answers just in time, ten branches a second",
     ["--grpc", "just-in-time", "--http", "silent"], 502),
    ("udp flood of forged announcements", ["--grpc", "hold", "--http", "silent", "--flood"], 502),
    ("dns-sd 200 addresses in one entry", ["--dns-sd", "many-addresses"], None),
    ("dns-sd control bytes in names", ["--dns-sd", "control-names"], None),
    ("dns-sd 500 dead addresses in one entry", ["--dns-sd", "dead-addresses"], None),
]


@pytest.mark.parametrize("row, args, join_status", ROWS, ids=[row[0] for row in ROWS])
def test_node_withstands(network, tmp_path, row, args, join_status):
    cluster, first, second, hostile = network
    assert first.running(), "the node ended in an earlier row"
    log_from = first.log_size()
    second_from = second.log_size()
    flood_sources = [f"{hostile.address.rsplit('.', 1)[0]}.{200 + i}" for i in range(10)]
    if "--flood" in args:
        # Addresses that nobody lists, as a forged sender's would be.
        for source in flood_sources:
            hostile.exec("ip", "addr", "add", f"{source}/24", "dev", hostile.links[0].name)
        args = [arg for arg in args if arg != "--flood"]
        args = args + ["--flood-to", first.address, "--flood-from", ",".join(flood_sources)]
    elif "--grpc" in args:
        args = args + ["--announce-to", first.address]
    dead_addresses = "dead-addresses" in args
    # Several discovery passes; long enough for a walk that keeps what it
    # fetched to pass the bound of peak memory.
    row_seconds = {"dead-addresses": 3 * DISCOVERY_PERIOD, "endless-big": 25}.get(
        args[1], ROW_SECONDS)
    if dead_addresses:
        # The entry's addresses are all on the node's link: a test of each
        # waits for an answer that never comes.
        first.exec("ip", "route", "add", "10.78.0.0/16", "dev", first.links[0].name)
    process = start_hostile(hostile, args, tmp_path / "hostile.out")
    found = {}

    def join():
        started = time.monotonic()
        found["join"] = first.user("POST", "/api/v1/peers", hostile.address,
                                   timeout=JOIN_ANSWER_WITHIN + 5)
        found["join_seconds"] = time.monotonic() - started

    # An owner of its own, whose first transaction has nonce 0.
    tx = {"OwnerID": 5000 + [r[0] for r in ROWS].index(row), "Nonce": 0, "Data": row}
    holds_requests = "far-ahead" in args
    gets_output = tmp_path / "gets.out"
    timing = start_gets(first, TIMED_GETS, gets_output) if holds_requests else None

    def submit():
        # With the quorum, so that the submission also asks every listed peer,
        # the hostile one too, for its head.
        found["submit"] = first.user(
            "POST", "/api/v1/transactions?confirmation=4&quorum=majority", tx, timeout=25)

    workers = [threading.Thread(target=submit)]
    if join_status is not None:
        workers.append(threading.Thread(target=join))
    for worker in workers:
        worker.start()
    try:
        # The monitor API answers all along; with a crowd of dead addresses to
        # test, over several passes, the honest peer stays listed at every look.
        deadline = time.monotonic() + row_seconds
        looks = unlisted = 0
        while time.monotonic() < deadline:
            status, _ = first.api("GET", "/head", timeout=2)
            assert status == 200, f"GET /head answered {status} during the row"
            if dead_addresses:
                looks += 1
                unlisted += second.address not in first.reachable_hosts()
            time.sleep(0.5)
        for worker in workers:
            worker.join()
        assert first.running(), f"the node ended:\n{first.log(log_from)[-3000:]}"
        log = first.log(log_from)
        assert "异常结束" not in log, log[-3000:]
        # The node follows the honest peer all along: no block that the honest
        # peer mined was refused a pull because the hostile peer held the
        # node's pulls.
        mined = set(re.findall(r"已开采新区块.*?UUID=(\d+)", second.log(second_from)))
        refused = set(re.findall(r"区块暂不拉取: UUID=(\d+)", log)) & mined
        print(f"{row}: {len(refused)} of the honest peer's {len(mined)} blocks refused a pull")
        assert not refused, f"{len(refused)} of the honest peer's {len(mined)} blocks refused"
        peak = peak_kb(first)
        print(f"{row}: peak {peak // 1024} MiB, join {found.get('join')} in "
              f"{found.get('join_seconds', 0):.1f} s, submit {found['submit'][0]}")
        assert peak < PEAK_BOUND_KB, f"peak resident memory {peak} kB"
        if "redirect-home" in args:
            # One broadcaster posts to the peer twice a second; had the node
            # followed the redirect into its own user service, every post
            # would have started one more broadcaster.
            posts = (tmp_path / "hostile.out").read_text().count("redirected")
            assert posts <= 3 * ROW_SECONDS, f"{posts} posts redirected in {ROW_SECONDS} s"

        if dead_addresses:
            print(f"{row}: the honest peer was unlisted at {unlisted} of {looks} looks")
            assert unlisted == 0, f"the honest peer was unlisted at {unlisted} of {looks} looks"
        if timing is not None:
            seconds = gets_timed(timing, gets_output)
            print(f"{row}: GET /api/v1/owners x{len(seconds)}: median "
                  f"{sorted(seconds)[len(seconds) // 2]:.2f} s, p99 {p99(seconds):.2f} s")
            assert p99(seconds) < HELD_AT_MOST, seconds
        if join_status is not None:
            assert found["join"][0] == join_status, found["join"]
            assert found["join_seconds"] < JOIN_ANSWER_WITHIN, found["join_seconds"]
        # The hostile peer costs the transaction's broadcaster at most one call's
        # time limit per pass, so the transaction reaches the honest peer; on a
        # busy machine it may not be deep enough by the answer's time.
        assert found["submit"][0] in (201, 503), found["submit"]
        if found["submit"][0] == 503:
            second.wait_for_tx(tx, 0, 2 * DISCOVERY_PERIOD)

        # Still one network with the honest node, on the honest chain.
        cluster.wait_for_one_chain(3 * DISCOVERY_PERIOD, nodes=[first, second])
        assert first.head()["MinerAddress"] != "hostile"
        if args[0] == "--dns-sd":
            listed = first.reachable_hosts()
            assert listed.count(hostile.address) <= 2, listed  # discovered once, and added
    finally:
        process.kill()
        process.wait()
        if dead_addresses:
            first.exec("ip", "route", "del", "10.78.0.0/16", check=False)
        if "--flood-to" in args:
            for source in flood_sources:
                hostile.exec("ip", "addr", "del", f"{source}/24", "dev", hostile.links[0].name,
                             check=False)
        if timing is not None and timing.poll() is None:
            timing.kill()
            timing.wait()
        if holds_requests:
            # The check under way ends within its poll; the next rows start
            # with the requests let through.
            wait_for("the user service lets requests through",
                     lambda: first.user("GET", "/api/v1/owners", timeout=3)[0] == 200,
                     HELD_AT_MOST + 15)


# Submissions that a test opens and whose clients then leave: well above what a
# busy user sends at once, well below the node's bound on them.
ENDLESS_SUBMISSIONS = 100
# How long their clients keep them open: more than one sync check period.
ENDLESS_HOLD = 15
# Reads of a few milliseconds vary by more than half on a shared machine, and
# the submissions' own traffic (five requests a second each) loads it; the fault
# this row looks for costs seconds. Below this figure, a p99 counts as this.
READ_FLOOR = 0.5


def test_endless_submissions_whose_clients_leave(network, tmp_path):
    cluster, first, second, hostile = network
    assert first.running(), "the node ended in an earlier row"
    posts_output = tmp_path / "hostile.out"
    log_from = first.log_size()
    process = start_hostile(hostile, ["--http", "counting"], posts_output)
    try:
        ordinary_output = tmp_path / "ordinary.out"
        ordinary = gets_timed(start_gets(first, 20, ordinary_output), ordinary_output)

        load_output = tmp_path / "submissions.out"
        load = first.spawn("/usr/bin/python3", str(USER_LOAD), "submissions",
                           str(ENDLESS_SUBMISSIONS), "7000", str(ENDLESS_HOLD),
                           output=load_output)
        wait_for("the submissions sent", lambda: '"open"' in load_output.read_text(), 20)
        open_output = tmp_path / "open.out"
        with_open = gets_timed(start_gets(first, int(2 * (ENDLESS_HOLD - 1)), open_output),
                               open_output)
        wait_for("the clients gone", lambda: '"closed"' in load_output.read_text(), 20)
        load.wait(timeout=10)
        posted_while_open = posts_output.read_text().count("posted")
        time.sleep(1.5)
        posted_at_first = posts_output.read_text().count("posted")
        time.sleep(3)
        posted_later = posts_output.read_text().count("posted") - posted_at_first

        print(f"endless submissions: GET /api/v1/owners p99 {p99(ordinary):.3f} s ordinary, "
              f"{p99(with_open):.3f} s with them open (max {max(with_open):.3f} s); "
              f"{posted_while_open} posts while open, {posted_later} in 3 s from 1.5 s "
              f"after the clients left")
        assert posted_while_open >= ENDLESS_SUBMISSIONS, posted_while_open
        assert posted_later == 0, f"{posted_later} posts after the clients left"
        assert p99(with_open) <= 1.5 * max(p99(ordinary), READ_FLOOR), (ordinary, with_open)
        assert first.running(), f"the node ended:\n{first.log(log_from)[-3000:]}"
        assert "异常结束" not in first.log(log_from), first.log(log_from)[-3000:]
    finally:
        process.kill()
        process.wait()
