#!/usr/bin/env python3
"""Soak run of a network on one machine (root; network namespaces only; not CI).

    bench/soak.py [--nodes 8] [--minutes 30] [--rate 1]

Starts NODES nodes with the multi-node test framework (tests/cluster), each in
namespaces of its own on one bridge, and for MINUTES submits RATE transactions a
second through the nodes' user services in turn (confirmation 3, an owner of its
own each, nonce 0). At the end it waits for one chain and reports, as JSON:

- transactions answered 201, and those of them missing from any node's chain
  (lost confirmed transactions; the run fails when there is one);
- each node's resident memory at the start and at the end, against the chain's
  growth;
- the fork share: blocks mined by all nodes that did not end on the chain;
- the mean block interval over the run, from the chain's timestamps.

Everything stops by itself: the run is bounded (at most 16 nodes and 120
minutes) and the nodes and namespaces are removed at the end. The node binary is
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


def resident_kib(node):
    for line in Path(f"/proc/{node.process.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=8)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--rate", type=float, default=1)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (it creates network namespaces)")
    if not 2 <= args.nodes <= 16 or not 0 < args.minutes <= 120 or not 0 < args.rate <= 20:
        sys.exit("--nodes 2 to 16, --minutes up to 120, --rate up to 20 a second")

    with cluster.Cluster(label="soak") as network:
        nodes = network.start_network(args.nodes, timeout=3 * cluster.DISCOVERY_PERIOD)
        start_height = network.wait_for_one_chain(3 * cluster.DISCOVERY_PERIOD)
        start_memory = {n.name: resident_kib(n) for n in nodes}
        start_logs = {n.name: n.log_size() for n in nodes}
        start_top = max(network.heights().values())

        confirmed, answers = [], {}
        with ThreadPoolExecutor(max_workers=int(16 * args.rate) + 4) as pool:
            began = time.monotonic()
            count = 0
            while time.monotonic() - began < 60 * args.minutes:
                tx = {"OwnerID": 2_000_000 + count, "Nonce": 0, "Data": f"soak {count}"}
                node = nodes[count % len(nodes)]
                answers[count] = (tx, pool.submit(node.submit, tx, 3))
                count += 1
                time.sleep(max(began + count / args.rate - time.monotonic(), 0))
        statuses = {}
        for tx, answer in answers.values():
            status = answer.result()[0]
            statuses[str(status)] = statuses.get(str(status), 0) + 1
            if status == 201:
                confirmed.append(tx)

        end_height = network.wait_for_one_chain(3 * cluster.DISCOVERY_PERIOD)
        # Every submission has an owner of its own, so its owner in a node's
        # chain is the transaction itself.
        lost = {}
        for node in nodes:
            owners = {entry["OwnerID"] for entry in node.get_json("/owners") or []}
            lost[node.name] = [tx for tx in confirmed if tx["OwnerID"] not in owners]
        top = nodes[0].block(nodes[0].block_at(end_height))
        bottom = nodes[0].block(nodes[0].block_at(start_height))
        # Blocks mined since the start, against the height the chain gained
        # meanwhile (read at the same moment, from the highest head).
        mined = sum(n.log(start_logs[n.name]).count(MINED) for n in nodes)
        made = max(network.heights().values()) - start_top
        report = {
            "nodes": args.nodes, "minutes": args.minutes, "rate_per_s": args.rate,
            "submissions": statuses, "confirmed": len(confirmed),
            "confirmed_lost": {name: len(txs) for name, txs in lost.items() if txs},
            "chain_blocks_added": made,
            "blocks_mined_by_all": mined,
            "fork_share": round(1 - made / mined, 3) if mined else None,
            "mean_block_interval_s": round((top["Timestamp"] - bottom["Timestamp"]) /
                                           (top["Height"] - bottom["Height"]), 3),
            "resident_kib": {n.name: [start_memory[n.name], resident_kib(n)] for n in nodes},
        }
        print(json.dumps(report, indent=1))
        if report["confirmed_lost"]:
            sys.exit(1)


if __name__ == "__main__":
    main()
