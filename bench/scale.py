#!/usr/bin/env python3
"""How a network's cost grows with its size, on one machine (root; network
namespaces only; not CI).

    bench/scale.py [--nodes 4 8 16] [--settle 40] [--seconds 60] [--ping-stand-in]
                   [--stagger SECONDS]

For each N, starts N nodes with the multi-node test framework (tests/cluster),
each in namespaces of its own on one bridge, lets them settle, then watches them
for SECONDS and prints one JSON line:

- per node, the CPU time of the node's own threads and, apart, of the children
  it reaped (the ping commands of discovery), as a share of one core, averaged
  over the nodes (and the highest node's);
- per node, resident memory at the end (mean and highest);
- the mean block interval over the window, from the chain's timestamps;
- the fork share: blocks that the nodes logged as mined in the window and that
  did not end on the chain at the end;
- the share of the window's time during which every node's head was the same
  block, and during which the heights were within one, and the longest time
  that some node's head stayed below the highest head of the network: each
  node's output goes to a pipe that a thread of this script reads, stamping
  each head move as it arrives ("[ Miner ] 已开采新区块" followed by the
  "[Propose]" line of a mined block that became the head, or "[ Switch]
  已切换到拉取自网络的更长链"), so that nothing is asked of the nodes while
  they are watched;
- the fewest and the most peers that any node listed as reachable at the end
  (N - 1 is everyone);
- the charges that each node's peer budget refused (all nodes together), and
  the most that one node held at the end, by kind.

With --ping-stand-in, the nodes find the bench's stand-in for ping(8)
(bench/ping-stand-in/ping.c, built beside the node binary in
ping-stand-in/ping) first on their PATH: one ICMP echo, costing a fraction of
iputils' start-up, so that a run of many nodes measures the nodes rather than
their pings. Say so next to every figure taken with it.

With --stagger, the nodes start that many seconds apart instead of all at
once. N nodes that boot in the same second on one machine of two cores share
the start-up work of all of them (registration, probing, a first browse and a
resolve of every other node), which on a LAN each does on its own machine; at
48 nodes that burst alone saturates this machine and its mDNS sockets overflow.

Everything stops by itself: N is at most 64, each run at most 10 minutes after
its last start, and the nodes and namespaces are removed after each N. The node binary is
build/release/vorneth unless VORNETH_BINARY says otherwise.
"""

import argparse
import json
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cluster"))

import cluster  # noqa: E402
import neighbour_table  # noqa: E402
import ping_stand_in  # noqa: E402

MINED = "[ Miner ] 已开采新区块"
MINED_LINE = "[ Miner ] 已开采新区块, UUID=".encode()
PROPOSE_LINE = "[Propose] 即将被广播的区块".encode()
SWITCH_LINE = "[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID=".encode()


class HeadReader(threading.Thread):
    """Reads one node's output, stamps each move of its head with
    time.monotonic() as the line arrives, and copies every line to the node's
    log file."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node = node
        self.moves = [(0.0, None, 0)]  # (stamp, UUID, height), oldest first
        self._mined = None             # a mined block whose [Propose] line may follow

    @staticmethod
    def _block(line, marker):
        uuid, height = line.split(marker, 1)[1].split(b",", 1)
        return int(uuid), int(height.split(b"=", 1)[1])

    def run(self):
        # Unbuffered: the mined lines are counted from the file.
        with open(self.node.log_path, "ab", buffering=0) as log:
            for line in iter(self.node.process.stdout.readline, b""):
                stamp = time.monotonic()
                if MINED_LINE in line:
                    self._mined = (stamp, *self._block(line, MINED_LINE))
                elif PROPOSE_LINE in line and self._mined:
                    self.moves.append(self._mined)
                    self._mined = None
                elif SWITCH_LINE in line:
                    self.moves.append((stamp, *self._block(line, SWITCH_LINE)))
                    self._mined = None
                log.write(line)

    def height(self):
        return self.moves[-1][2]


def agreement(readers, begin, end):
    """From the readers' head moves: the shares of [begin, end] during which all
    heads were one block and during which the heights were within one, and the
    longest time a node's height stayed below the network's highest."""
    events = sorted((stamp, i, uuid, height)
                    for i, reader in enumerate(readers) for stamp, uuid, height in list(reader.moves))
    state = [(None, 0)] * len(readers)
    same = within_one = 0.0
    behind_since = [None] * len(readers)
    longest_behind = 0.0
    at = begin

    def account(until):
        nonlocal same, within_one, longest_behind
        span = until - at
        if span <= 0:
            return
        heights = [h for _, h in state]
        same += span * (len({u for u, _ in state}) == 1)
        within_one += span * (max(heights) - min(heights) <= 1)

    def track_behind(now):
        nonlocal longest_behind
        top = max(h for _, h in state)
        for i, (_, height) in enumerate(state):
            if height < top:
                if behind_since[i] is None:
                    behind_since[i] = now
            elif behind_since[i] is not None:
                longest_behind = max(longest_behind, now - behind_since[i])
                behind_since[i] = None

    for stamp, i, uuid, height in events:
        if stamp > end:
            break
        if stamp > begin:
            account(stamp)
            at = stamp
        state[i] = (uuid, height)
        track_behind(max(stamp, begin))
    account(end)
    for since in behind_since:
        if since is not None:
            longest_behind = max(longest_behind, end - since)
    length = end - begin
    return 100 * same / length, 100 * within_one / length, longest_behind
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, reaped children) CPU seconds of a process, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(fields[i]) for i in (11, 12, 13, 14))
    return (utime + stime) / TICKS, (cutime + cstime) / TICKS


def resident_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


BUDGET_KINDS = ("calls", "answer_bytes", "pull_slots", "walk_bytes", "pings")


def budget_figures(node):
    """The node's peer budget from its metrics: refused charges and what it
    holds now, by kind."""
    figures = {"refused": {}, "in_use": {}}
    status, text = node.api("GET", "/metrics", port=56785)
    if status != 200:
        return figures
    for line in text.splitlines():
        for family, key in (("vorneth_peer_budget_refused_total", "refused"),
                            ("vorneth_peer_budget_in_use", "in_use")):
            if line.startswith(family + "{"):
                kind = line.split('kind="', 1)[1].split('"', 1)[0]
                figures[key][kind] = int(float(line.rsplit(" ", 1)[1]))
    return figures


def run(count, settle, seconds, stagger=0.0):
    with cluster.Cluster(label=f"s{count}") as net:
        nodes = [net.add_node() for _ in range(count)]
        readers = []
        for node in nodes:
            node.start(pipe=True)
            readers.append(HeadReader(node))
            readers[-1].start()
            time.sleep(stagger)
        time.sleep(settle)
        # The window's marks come from this script's own readers, not from
        # asking the nodes: a round of requests to every node at the edge of
        # the window would load the machine there, and blocks mined while it
        # ran would fall outside the marks.
        start_cpu = {node.name: cpu_seconds(node.process.pid) for node in nodes}
        start_logs = {node.name: node.log_size() for node in nodes}
        start_height = max(reader.height() for reader in readers)
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        end_logs = {node.name: node.log_size() for node in nodes}
        same, within_one, longest_behind = agreement(readers, started, started + elapsed)
        own, children = [], []
        for node in nodes:
            o, c = cpu_seconds(node.process.pid)
            own.append((o - start_cpu[node.name][0]) / elapsed)
            children.append((c - start_cpu[node.name][1]) / elapsed)
        rss = [resident_mib(node.process.pid) for node in nodes]
        peers = [len(node.reachable_hosts()) for node in nodes]
        budget = [budget_figures(node) for node in nodes]

        # The blocks mined in the window, and the chain read seconds after it
        # ended, down to the lowest of them: a block mined in the window that
        # is not on that chain lost a fork.
        mined = []
        for node in nodes:
            for line in node.log(start_logs[node.name], end_logs[node.name]).splitlines():
                if MINED in line:
                    uuid, height = line.split("UUID=")[1].split(", Height=")
                    mined.append((int(uuid), int(height)))
        lowest = min([height for _, height in mined], default=start_height + 1)
        chain = nodes[0].chain(max(nodes[0].head()["Height"] - min(lowest, start_height + 1) + 1, 1))
        window = [b for b in chain if b["Height"] > start_height]
        on_chain = {b["UUID"] for b in chain}
        forks = [uuid for uuid, _ in mined if uuid not in on_chain]
        times = sorted(b["Timestamp"] for b in window)
        interval = (times[-1] - times[0]) / (len(times) - 1) if len(times) > 1 else None
        return {
            "nodes": count,
            "cpu_own_mean_pct": round(100 * sum(own) / count, 2),
            "cpu_own_max_pct": round(100 * max(own), 2),
            "cpu_children_mean_pct": round(100 * sum(children) / count, 2),
            "rss_mean_mib": round(sum(rss) / count, 1),
            "rss_max_mib": round(max(rss), 1),
            "block_interval_s": round(interval, 3) if interval else None,
            "blocks_mined": len(mined),
            "fork_share_pct": round(100 * len(forks) / len(mined), 1) if mined else None,
            "heads_equal_time_pct": round(same, 1),
            "heads_within_one_time_pct": round(within_one, 1),
            "longest_behind_s": round(longest_behind, 2),
            "peers_listed_min": min(peers),
            "peers_listed_max": max(peers),
            # Charges that the peer budget refused, all nodes together, since
            # their start; and the most that one node held at the end.
            "budget_refused": {kind: sum(b["refused"].get(kind, 0) for b in budget)
                               for kind in BUDGET_KINDS},
            "budget_in_use_max": {kind: max(b["in_use"].get(kind, 0) for b in budget)
                                  for kind in BUDGET_KINDS},
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, nargs="+", default=[4, 8, 16])
    parser.add_argument("--settle", type=float, default=40)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--ping-stand-in", action="store_true")
    parser.add_argument("--stagger", type=float, default=0.0, metavar="SECONDS",
                        help="start the nodes this far apart (the settle time counts "
                             "from the last start)")
    args = parser.parse_args()
    if args.ping_stand_in:
        ping_stand_in.put_first_on_path(cluster.vorneth_binary(), "scale.py")
    if os.geteuid() != 0:
        sys.exit("scale.py: needs root (network namespaces)")
    if any(n < 2 or n > 64 for n in args.nodes) or args.settle + args.seconds > 600 \
            or not 0 <= args.stagger <= 2:
        sys.exit("scale.py: 2 to 64 nodes, at most 600 s a run, a stagger of at most 2 s")
    for count in args.nodes:
        with neighbour_table.room_for(count):
            print(json.dumps(run(count, args.settle, args.seconds, args.stagger)), flush=True)


if __name__ == "__main__":
    main()
