#!/usr/bin/env python3
"""How a network's cost grows with its size, on one machine (root; network
namespaces only; not CI).

    bench/scale.py [--nodes 4 8 16] [--settle 40] [--seconds 60] [--ping-stand-in]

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
- the share of once-a-second looks at which every node's head was the same
  block, and at which the heights were within one;
- the fewest and the most peers that any node listed as reachable at the end
  (N - 1 is everyone);
- the charges that each node's peer budget refused (all nodes together), and
  the most that one node held at the end, by kind.

With --ping-stand-in, the nodes find the bench's stand-in for ping(8)
(bench/ping-stand-in/ping.c, built beside the node binary in
ping-stand-in/ping) first on their PATH: one ICMP echo, costing a fraction of
iputils' start-up, so that a run of many nodes measures the nodes rather than
their pings. Say so next to every figure taken with it.

Everything stops by itself: N is at most 64, each run at most 10 minutes, and
the nodes and namespaces are removed after each N. The node binary is
build/release/vorneth unless VORNETH_BINARY says otherwise.
"""

import argparse
import json
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cluster"))

import cluster  # noqa: E402

MINED = "[ Miner ] 已开采新区块"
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


def heads(nodes):
    """Each node's head (UUID, height), read at once."""
    def one(node):
        try:
            block = node.head()
            return block["UUID"], block["Height"]
        except Exception:  # a node that does not answer this time
            return None
    with ThreadPoolExecutor(len(nodes)) as pool:
        return list(pool.map(one, nodes))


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


def run(count, settle, seconds):
    with cluster.Cluster(label=f"s{count}") as net:
        nodes = [net.add_node() for _ in range(count)]
        for node in nodes:
            node.start()
        time.sleep(settle)
        start_cpu = {node.name: cpu_seconds(node.process.pid) for node in nodes}
        start_logs = {node.name: node.log_size() for node in nodes}
        start_height = max(h for _, h in filter(None, heads(nodes)))
        started = time.monotonic()
        looks = same = within_one = 0
        while time.monotonic() - started < seconds:
            seen = heads(nodes)
            looks += 1
            if all(seen):
                same += len({uuid for uuid, _ in seen}) == 1
                heights = [h for _, h in seen]
                within_one += max(heights) - min(heights) <= 1
            time.sleep(1)
        elapsed = time.monotonic() - started
        own, children = [], []
        for node in nodes:
            o, c = cpu_seconds(node.process.pid)
            own.append((o - start_cpu[node.name][0]) / elapsed)
            children.append((c - start_cpu[node.name][1]) / elapsed)
        rss = [resident_mib(node.process.pid) for node in nodes]
        peers = [len(node.reachable_hosts()) for node in nodes]
        budget = [budget_figures(node) for node in nodes]

        # The chain at the end, down to the window's start.
        chain = nodes[0].chain(max(nodes[0].head()["Height"] - start_height + 1, 1))
        window = [b for b in chain if b["Height"] > start_height]
        on_chain = {b["UUID"] for b in window}
        mined = []
        for node in nodes:
            for line in node.log(start_logs[node.name]).splitlines():
                if MINED in line:
                    mined.append(int(line.split("UUID=")[1].split(",")[0]))
        forks = [uuid for uuid in mined if uuid not in on_chain]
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
            "looks": looks,
            "heads_equal_pct": round(100 * same / looks, 1),
            "heads_within_one_pct": round(100 * within_one / looks, 1),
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
    args = parser.parse_args()
    if args.ping_stand_in:
        stand_in = Path(cluster.vorneth_binary()).parent / "ping-stand-in"
        if not (stand_in / "ping").exists():
            sys.exit(f"scale.py: no {stand_in / 'ping'} (cmake --build build/release)")
        # The nodes inherit this process's environment.
        os.environ["PATH"] = f"{stand_in}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    if os.geteuid() != 0:
        sys.exit("scale.py: needs root (network namespaces)")
    if any(n < 2 or n > 64 for n in args.nodes) or args.settle + args.seconds > 600:
        sys.exit("scale.py: 2 to 64 nodes, at most 600 s a run")
    for count in args.nodes:
        print(json.dumps(run(count, args.settle, args.seconds)), flush=True)


if __name__ == "__main__":
    main()
