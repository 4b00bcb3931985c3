#!/usr/bin/env python3
"""What a confirmation is worth when the network splits (root; network
namespaces only; not CI).

    bench/confirmations.py [--nodes 4 8] [--split one half three] [--partition 30 120]
                           [--depths 1 3 6 10] [--kinds plain quorum] [--rounds 1]
                           [--workers 2]

For each combination of network size, split and partition length (and each
round), starts the nodes with the multi-node test framework (tests/cluster),
each in namespaces of its own on one bridge, waits until they follow one chain,
then cuts the network in two:

- `one`: the last node alone against the others;
- `half`: the first half against the second;
- `three`: the first three nodes against the others (networks of more than
  six nodes only).

The cut drops every packet between the two sides in both directions (multicast
DNS and ping included, so that each side's discovery soon lists only its own
side and each side then mines at the whole network's pace), except that TCP
connections across it are refused with a reset, so that a user service's
transaction broadcaster does not wait on a peer of the other side.

While the cut lasts, every side has, for each kind of confirmation (`plain`:
`confirmation=N`; `quorum`: `confirmation=N&quorum=majority`) and each depth,
WORKERS users of their own (one owner each, distinct between sides and kinds):
each submits its
owner's transactions one after the other through the user service of a node
of its side, with nonces from 0 on, waiting for each answer; after a 201 it
goes on with the next nonce, after any other answer it submits the same
transaction again. No submission starts after the cut ends; those under way
finish. Then the cut is removed, the nodes converge onto one chain, and every
transaction answered 201 is looked up in that chain (owner, nonce and payload):
one that is not there was undone. A submission that started during the cut
and was answered after it counts like the others: a node may not yet know the
other side again when it answers (the `_during_cut` counts are those answered
before the cut ended).

Prints one JSON line per run (the answers and undone transactions per kind and
depth, per side,
how long the sides took to stop listing each other, each side's head height
when the cut ended and how many blocks of the final chain each side mined
during the cut) and then, per network, split and length, the undone share per
depth summed over the rounds, as a Markdown table (`--tabulate FILE...` prints
that table again from the JSON lines of earlier runs, e.g. to join runs made
apart).

Everything stops by itself: at most 16 nodes, a cut of at most 600 s, every
wait bounded; the nodes and namespaces are removed after each run. The node
binary is build/release/vorneth unless VORNETH_BINARY says otherwise.
"""

import argparse
import json
import os
import sys
import threading
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cluster"))

import cluster  # noqa: E402

TWO_PASSES = 2 * cluster.DISCOVERY_PERIOD + 5


KINDS = {"plain": "", "quorum": "&quorum=majority"}


def sides_of(nodes, split):
    if split == "one":
        return [nodes[:-1], nodes[-1:]]
    if split == "three":
        return [nodes[:3], nodes[3:]]
    half = len(nodes) // 2
    return [nodes[:half], nodes[half:]]


def cut(node, others):
    """Drops all traffic between `node` and the addresses `others`; TCP is
    refused with a reset instead."""
    addresses = ", ".join(other.address for other in others)
    rules = f"""
table inet partition {{
  chain in {{
    type filter hook input priority 0;
    ip saddr {{ {addresses} }} meta l4proto tcp reject with tcp reset
    ip saddr {{ {addresses} }} drop
  }}
  chain out {{
    type filter hook output priority 0;
    ip daddr {{ {addresses} }} meta l4proto tcp reject with tcp reset
    ip daddr {{ {addresses} }} drop
  }}
}}
"""
    cluster.run("ip", "netns", "exec", node.ns, "nft", "-f", "-", input=rules)


def heal(node):
    node.exec("nft", "delete", "table", "inet", "partition", check=False)


class User(threading.Thread):
    """Submits one owner's transactions one after the other until `until`."""

    def __init__(self, node, side, kind, depth, owner, until, origin):
        super().__init__(daemon=True)
        self.node, self.side, self.depth, self.owner = node, side, depth, owner
        self.kind = kind
        self.until, self.origin = until, origin
        self.answers = []  # (tx, status, started, answered), seconds from the cut

    def run(self):
        nonce = 0
        while time.monotonic() < self.until:
            tx = {"OwnerID": self.owner, "Nonce": nonce,
                  "Data": f"side{self.side}-owner{self.owner}-nonce{nonce}"}
            started = time.monotonic() - self.origin
            try:
                status, _ = self.node.user(
                    "POST", f"/api/v1/transactions?confirmation={self.depth}{KINDS[self.kind]}",
                    tx, timeout=(self.depth + 1) * 3 + 10)
            except Exception:  # curl itself did not end in time
                status = 0
            self.answers.append((tx, status, started, time.monotonic() - self.origin))
            if status == 201:
                nonce += 1
            elif status == 0:
                time.sleep(1)


def chain_since(node, height):
    """The node's chain above `height`, head first."""
    head = node.head()
    return node.chain(max(head["Height"] - height, 1))


def one_run(count, split, seconds, depths, kinds, workers):
    with cluster.Cluster(label=f"k{count}{split[0]}") as net:
        nodes = net.start_network(count, timeout=60)
        base = net.wait_for_one_chain(60)
        sides = sides_of(nodes, split)
        for index, side in enumerate(sides):
            others = sides[1 - index]
            for node in side:
                cut(node, others)
        origin = time.monotonic()
        cut_wall = time.time()
        until = origin + seconds

        users = []
        for index, side in enumerate(sides):
            for k, kind in enumerate(kinds):
                for depth in depths:
                    for worker in range(workers):
                        owner = 10000 * (index + 1) + 1000 * k + 10 * depth + worker
                        node = side[(depth + worker) % len(side)]
                        users.append(User(node, index, kind, depth, owner, until, origin))
        for user in users:
            user.start()

        # When each node lists none of the other side any more.
        apart = {}
        while time.monotonic() < until:
            for index, side in enumerate(sides):
                far = {other.address for other in sides[1 - index]}
                for node in side:
                    if node.name in apart:
                        continue
                    try:
                        if not far & set(node.reachable_hosts()):
                            apart[node.name] = round(time.monotonic() - origin, 1)
                    except Exception:
                        pass
            time.sleep(min(1.0, max(until - time.monotonic(), 0)))
        heights = [max(node.head()["Height"] for node in side) for side in sides]
        for node in nodes:
            heal(node)
        heal_wall = time.time()
        healed = time.monotonic() - origin

        for user in users:
            user.join(timeout=(max(depths) + 1) * 3 + 30)
        top = max(heights)
        cluster.wait_for(
            "all nodes: one chain above the heights of the cut",
            lambda: net.wait_for_one_chain(5, depth=2) > top and True, 180, interval=1)

        blocks = chain_since(nodes[0], base)
        where = {}
        mined_in_cut = [0, 0]
        names = [{node.name for node in side} for side in sides]
        for block in blocks:
            for tx in block.get("Transactions") or []:
                where[(tx["OwnerID"], tx["Nonce"], tx["Data"])] = block["Timestamp"]
            if cut_wall <= block["Timestamp"] <= heal_wall:
                miner = block["MinerAddress"].rsplit("-", 1)[0]
                for index in (0, 1):
                    mined_in_cut[index] += miner in names[index]

        per_kind = {}
        for kind, depth in ((kind, depth) for kind in kinds for depth in depths):
            tally = defaultdict(int)
            for user in users:
                if user.depth != depth or user.kind != kind:
                    continue
                for tx, status, _, answered in user.answers:
                    tally[f"answered_{status}"] += 1
                    tally[f"answered_{status}_side{user.side}"] += 1
                    if status != 201:
                        continue
                    side = f"side{user.side}"
                    found = where.get((tx["OwnerID"], tx["Nonce"], tx["Data"]))
                    during = answered <= healed
                    tally["confirmed"] += 1
                    tally[f"confirmed_{side}"] += 1
                    tally["confirmed_during_cut"] += during
                    if found is None:
                        tally["undone"] += 1
                        tally[f"undone_{side}"] += 1
                        tally["undone_during_cut"] += during
                    elif found > heal_wall:
                        tally["kept_in_block_mined_after_heal"] += 1
            per_kind.setdefault(kind, {})[depth] = dict(sorted(tally.items()))
        return {
            "nodes": count, "split": split, "partition_s": seconds,
            "sides": [len(side) for side in sides],
            "apart_after_s": [max(apart[n.name] for n in side)
                              if all(n.name in apart for n in side) else None for side in sides],
            "heights_at_heal": heights,
            "blocks_mined_during_cut_on_final_chain": mined_in_cut,
            "kinds": per_kind,
        }


def table(results, depths, kinds):
    """Per network, cut, length and kind of confirmation: for each depth, the
    201s undone of those answered, on the first side and on the second (the
    larger side first, except for halves), and the answers other than 201;
    summed over the runs. Also in how many runs each side's chain was kept."""
    totals = defaultdict(lambda: defaultdict(int))
    kept = defaultdict(lambda: [0, 0])
    for result in results:
        key = (result["nodes"], result["split"], result["partition_s"])
        for kind, per_depth in result["kinds"].items():
            for depth, tally in per_depth.items():
                for name, value in tally.items():
                    totals[key + (kind, int(depth))][name] += value
        mined = result["blocks_mined_during_cut_on_final_chain"]
        kept[key][0 if mined[0] >= mined[1] else 1] += 1
    lines = ["| nodes | cut | length | chain kept: first side / second | kind | "
             + " | ".join(f"confirmation={d}" for d in depths) + " |",
             "|---|---|---|---|---|" + "---|" * len(depths)]
    for key in sorted(kept, key=lambda k: (k[0], k[1], k[2])):
        count, split, seconds = key
        label = {"one": f"{count - 1} against 1", "half": f"{count // 2} against {count - count // 2}",
                 "three": f"3 against {count - 3}"}[split]
        for kind in kinds:
            cells = []
            for d in depths:
                t = totals[key + (kind, d)]
                others = sum(v for n, v in t.items()
                             if n.startswith("answered_") and n.count("_") == 1 and n != "answered_201")
                cells.append(f"{t['undone_side0']} of {t['confirmed_side0']} / "
                             f"{t['undone_side1']} of {t['confirmed_side1']} ({others} other)")
            lines.append(f"| {count} | {label} | {seconds:g} s | {kept[key][0]} / {kept[key][1]} | "
                         f"{kind} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, nargs="+", default=[4, 8])
    parser.add_argument("--split", nargs="+", choices=["one", "half", "three"],
                        default=["one", "half", "three"])
    parser.add_argument("--partition", type=float, nargs="+", default=[30, 120])
    parser.add_argument("--depths", type=int, nargs="+", default=[1, 3, 6, 10])
    parser.add_argument("--kinds", nargs="+", choices=list(KINDS), default=list(KINDS))
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tabulate", nargs="+", metavar="FILE",
                        help="only print the table of the JSON lines that earlier runs printed")
    args = parser.parse_args()
    if args.tabulate:
        results = []
        for name in args.tabulate:
            for line in Path(name).read_text().splitlines():
                if line.startswith("{") and "kinds" in line:
                    results.append(json.loads(line))
        print(table(results, args.depths, args.kinds))
        return
    if os.geteuid() != 0:
        sys.exit("confirmations.py: needs root (network namespaces)")
    if (any(n < 2 or n > 16 for n in args.nodes) or any(s <= 0 or s > 600 for s in args.partition)
            or any(d < 0 or d > 20 for d in args.depths) or not 1 <= args.rounds <= 10
            or not 1 <= args.workers <= 4):
        sys.exit("confirmations.py: 2 to 16 nodes, cuts of at most 600 s, depths 0 to 20, "
                 "1 to 10 rounds, 1 to 4 workers")

    results = []
    for round_ in range(args.rounds):
        for count in args.nodes:
            for split in args.split:
                if split == "three" and count <= 6:
                    continue  # three would be half or more
                for seconds in args.partition:
                    try:
                        result = one_run(count, split, seconds, args.depths, args.kinds,
                                         args.workers)
                    except Exception as error:  # a wait that timed out, a node that hung
                        print(json.dumps({"nodes": count, "split": split, "partition_s": seconds,
                                          "round": round_ + 1, "failed": repr(error)}),
                              flush=True)
                        continue
                    result["round"] = round_ + 1
                    print(json.dumps(result), flush=True)
                    results.append(result)
    print()
    print(table(results, args.depths, args.kinds))


if __name__ == "__main__":
    main()
