#!/usr/bin/env python3
"""What a durable 201 costs a user and the monitor API (root; network
namespaces only; not CI).

    bench/durable-cost.py [--nodes 4] [--settle 30] [--submissions 100]
                          [--kinds plain quorum]

Starts NODES nodes with the multi-node test framework (tests/cluster), each in
namespaces of its own on one bridge, and once every node lists all the others
and SETTLE seconds have passed:

- GET /head on node 1's monitor API with wrk from inside its namespace (one
  thread, four connections, 10 s, --latency): median and 99th percentile;
- SUBMISSIONS submissions at confirmation=0 and as many at confirmation=1
  through node 1's user service, ten at a time (a fresh owner each, nonce 0),
  each timed from the request to its answer: how many were answered 201
  within their time limit (3 s and 6 s), and the latency of the 201s at the
  median and the 99th percentile; for each kind of submission asked for
  (`plain`: `confirmation=N`, the default; `quorum`: with `&quorum=majority`),
  one kind after the other.

Prints one JSON line. Everything stops by itself; the nodes and namespaces are
removed at the end. The node binary is build/release/vorneth unless
VORNETH_BINARY says otherwise, so that two builds can be compared run by run.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cluster"))

import cluster  # noqa: E402


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * share))] if values else None


def wrk_head(node):
    out = node.exec("wrk", "-t1", "-c4", "-d10s", "--latency",
                    f"http://127.0.0.1:{cluster.MONITOR_PORT}/head", timeout=60).stdout
    def ms(label):
        match = re.search(rf"^\s*{label}\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(match.group(1)), match.group(2)
        return value * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    return {"p50_ms": ms("50%"), "p99_ms": ms("99%")}


KINDS = {"plain": "", "quorum": "&quorum=majority"}


def submissions(node, depth, count, kind="plain"):
    rng = random.Random()
    limit = (depth + 1) * 3

    def one(index):
        tx = {"OwnerID": rng.randrange(1, 2**32), "Nonce": 0, "Data": f"durable {depth} {index}"}
        started = time.monotonic()
        status, _ = node.user("POST", f"/api/v1/transactions?confirmation={depth}{KINDS[kind]}",
                              tx, timeout=limit + 10)
        return status, time.monotonic() - started

    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(one, range(count)))
    created = [seconds for status, seconds in answers if status == 201]
    in_time = sum(1 for status, seconds in answers if status == 201 and seconds <= limit + 0.5)
    return {"answered_201_in_time": in_time, "of": count,
            "p50_s": round(percentile(created, 0.5) or 0, 3),
            "p99_s": round(percentile(created, 0.99) or 0, 3),
            "statuses": sorted({status for status, _ in answers})}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=4)
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("--submissions", type=int, default=100)
    parser.add_argument("--kinds", nargs="+", choices=list(KINDS), default=["plain"])
    args = parser.parse_args()
    with cluster.Cluster(label="dur") as network:
        nodes = network.start_network(args.nodes, timeout=60)
        time.sleep(args.settle)
        result = {"binary": cluster.vorneth_binary(), "nodes": args.nodes,
                  "load_average": os.getloadavg()[0], "head": wrk_head(nodes[0])}
        for kind in args.kinds:
            prefix = "" if kind == "plain" else f"{kind} "
            for depth in (0, 1):
                result[f"{prefix}confirmation={depth}"] = submissions(
                    nodes[0], depth, args.submissions, kind)
        result["load_average_end"] = os.getloadavg()[0]
        print(json.dumps(result))


if __name__ == "__main__":
    main()
