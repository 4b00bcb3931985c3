#!/usr/bin/env python3
"""How long a block takes from its miner to the head of every other node
(root; network namespaces only; not CI).

    bench/propagation.py [--nodes 4 16] [--settle 30] [--seconds 120] [--ping-stand-in]

For each N, starts N nodes with the multi-node test framework (tests/cluster),
each in namespaces of its own on one bridge, with each node's output on a pipe
that a thread of this script reads line by line, stamping every line with
time.monotonic() as it arrives (the nodes' own stamps are whole seconds; all
nodes share this machine's one clock). Once every node lists all the others and
SETTLE seconds have passed, it watches for SECONDS:

- a block is mined when its miner logs "[ Miner ] 已开采新区块, UUID=…";
- it becomes the head on another node when that node logs
  "[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID=…" with its UUID.

For every block mined in the window and every other node, the latency is the
second stamp minus the first. Prints one JSON line per N: p50, p90, p99 and the
largest latency in milliseconds; how many (block, node) pairs were measured;
how many blocks never became the head on some other node (a fork lost, or a
higher block arrived first) and how many pairs that left out; the load average
and the share of time some task waited for a CPU (/proc/pressure/cpu, last
10 s) at the start and at the end; and, as p50 and p99, the latency's three stages:
mined to "[Propose] 即将被广播的区块" on the miner (the next such line),
that to "[  Pull ] 接收到其它矿工开采的区块" on the receiver (the last such line
before the switch), and that to the switch line. A stamp includes the time for
this script's reader to be scheduled, which on a busy machine is part of what
is measured.

Everything stops by itself: N is at most 32, each run at most 10 minutes, and
the nodes and namespaces are removed after each N. The node binary is
build/release/vorneth unless VORNETH_BINARY says otherwise.
"""

import argparse
import bisect
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cluster"))

import cluster  # noqa: E402
import neighbour_table  # noqa: E402
import ping_stand_in  # noqa: E402

MINED = "[ Miner ] 已开采新区块, UUID=".encode()
SWITCH = "[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID=".encode()
PROPOSE = "[Propose] 即将被广播的区块".encode()
RECEIVED = "[  Pull ] 接收到其它矿工开采的区块".encode()


def uuid_after(line, marker):
    return int(line.split(marker, 1)[1].split(b",", 1)[0])


class Reader(threading.Thread):
    """Reads one node's output, stamps the lines it cares about and copies
    every line to the node's log file."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node = node
        self.mined = {}      # uuid -> stamp
        self.switched = {}   # uuid -> stamp
        self.proposed = []   # stamps
        self.received = []   # stamps

    def run(self):
        with open(self.node.log_path, "ab") as log:
            for line in iter(self.node.process.stdout.readline, b""):
                stamp = time.monotonic()
                if MINED in line:
                    self.mined[uuid_after(line, MINED)] = stamp
                elif SWITCH in line:
                    self.switched.setdefault(uuid_after(line, SWITCH), stamp)
                elif PROPOSE in line:
                    self.proposed.append(stamp)
                elif RECEIVED in line:
                    self.received.append(stamp)
                log.write(line)


def cpu_pressure():
    """The share of the last 10 s in which some runnable task waited for a CPU."""
    try:
        first = Path("/proc/pressure/cpu").read_text().split("\n", 1)[0]
        return float(first.split("avg10=")[1].split()[0])
    except (OSError, IndexError, ValueError):
        return None


def quantile(values, q):
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def ms(value):
    return None if value is None else round(1000 * value, 3)


def run(count, settle, seconds):
    with cluster.Cluster(label=f"p{count}") as net:
        nodes = [net.add_node() for _ in range(count)]
        readers = []
        for node in nodes:
            node.start(pipe=True)
            readers.append(Reader(node))
            readers[-1].start()
        for node in nodes:
            node.wait_for_all_peers([o for o in nodes if o is not node], 120)
        time.sleep(settle)
        load_start, pressure_start = os.getloadavg(), cpu_pressure()
        begin = time.monotonic()
        time.sleep(seconds)
        end = time.monotonic()
        load_end, pressure_end = os.getloadavg(), cpu_pressure()
        # Blocks mined near the end get a few seconds to arrive.
        time.sleep(3)

        latencies, stages = [], ([], [], [])
        lost_blocks = lost_pairs = 0
        for miner in readers:
            for uuid, mined in list(miner.mined.items()):
                if not begin <= mined <= end:
                    continue
                missing = 0
                for other in readers:
                    if other is miner:
                        continue
                    switched = other.switched.get(uuid)
                    if switched is None:
                        missing += 1
                        continue
                    latencies.append(switched - mined)
                    # The stages, from the nearest lines around the two stamps.
                    at = bisect.bisect_left(miner.proposed, mined)
                    before = bisect.bisect_right(other.received, switched) - 1
                    if at < len(miner.proposed) and before >= 0:
                        proposed, received = miner.proposed[at], other.received[before]
                        if mined <= proposed <= received <= switched:
                            stages[0].append(proposed - mined)
                            stages[1].append(received - proposed)
                            stages[2].append(switched - received)
                if missing:
                    lost_blocks += 1
                    lost_pairs += missing
        return {
            "nodes": count,
            "seconds": seconds,
            "pairs": len(latencies),
            "p50_ms": ms(quantile(latencies, 0.5)),
            "p90_ms": ms(quantile(latencies, 0.9)),
            "p99_ms": ms(quantile(latencies, 0.99)),
            "max_ms": ms(max(latencies, default=None)),
            "blocks_not_head_everywhere": lost_blocks,
            "pairs_left_out": lost_pairs,
            "stage_mined_to_propose_ms": [ms(quantile(stages[0], q)) for q in (0.5, 0.99)],
            "stage_propose_to_received_ms": [ms(quantile(stages[1], q)) for q in (0.5, 0.99)],
            "stage_received_to_switch_ms": [ms(quantile(stages[2], q)) for q in (0.5, 0.99)],
            "loadavg_start": [round(x, 2) for x in load_start],
            "loadavg_end": [round(x, 2) for x in load_end],
            "cpu_waiting_pct_start_end": [pressure_start, pressure_end],
        }


ECHO = r"""
import socket, sys, time
role, address, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if role == "receive":
    sock.bind((address, 56782))
    print("ready", flush=True)
    for _ in range(count):
        data = sock.recv(2048)
        sys.stdout.write("got " + data[:8].decode() + "\n"); sys.stdout.flush()
else:
    for i in range(count):
        time.sleep(0.5)
        sys.stdout.write("sent %08d\n" % i); sys.stdout.flush()
        sock.sendto(b"%08d" % i + b"x" * 400, (address, 56782))
"""


def floor(count):
    """The same path without the node: a line written and a datagram sent by a
    small program in one namespace, a line written on its receipt by another in
    a second namespace, both lines stamped as they are read. Returns the p50
    and p99 of the gap in milliseconds."""
    with cluster.Cluster(label="pf") as net:
        sender, receiver = net.add_node(), net.add_node()
        procs = {}
        for node, role, address in ((receiver, "receive", receiver.address),
                                    (sender, "send", receiver.address)):
            procs[role] = subprocess.Popen(
                ["ip", "netns", "exec", node.ns, sys.executable, "-c", ECHO, role, address,
                 str(count)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            net._processes.append(procs[role])
            if role == "receive":
                procs[role].stdout.readline()  # bound
        stamps = {"sent": {}, "got": {}}

        def read(proc):
            for line in iter(proc.stdout.readline, b""):
                now = time.monotonic()
                kind, number = line.split()
                stamps[kind.decode()][number] = now
        threads = [threading.Thread(target=read, args=(p,), daemon=True) for p in procs.values()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=count * 0.5 + 30)
        gaps = [stamps["got"][n] - t for n, t in stamps["sent"].items() if n in stamps["got"]]
        return {"floor_pairs": len(gaps), "floor_p50_ms": ms(quantile(gaps, 0.5)),
                "floor_p99_ms": ms(quantile(gaps, 0.99))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, nargs="+", default=[4, 16])
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--floor", type=int, default=0, metavar="COUNT",
                        help="first send COUNT datagrams, one each 0.5 s, between two small "
                             "programs in two namespaces, stamped the same way")
    parser.add_argument("--ping-stand-in", action="store_true",
                        help="the nodes find the bench's stand-in for ping first on their PATH")
    args = parser.parse_args()
    if args.ping_stand_in:
        ping_stand_in.put_first_on_path(cluster.vorneth_binary(), "propagation.py")
    if os.geteuid() != 0:
        sys.exit("propagation.py: needs root (network namespaces)")
    if any(n < 2 or n > 32 for n in args.nodes) or args.settle + args.seconds > 600:
        sys.exit("propagation.py: 2 to 32 nodes, at most 600 s a run")
    if args.floor:
        if not 1 <= args.floor <= 1000:
            sys.exit("propagation.py: a floor of 1 to 1000 datagrams")
        print(json.dumps(floor(args.floor)), flush=True)
    for count in args.nodes:
        with neighbour_table.room_for(count):
            print(json.dumps(run(count, args.settle, args.seconds)), flush=True)


if __name__ == "__main__":
    main()
