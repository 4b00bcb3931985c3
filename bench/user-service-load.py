#!/usr/bin/env python3
"""Load on the user service of a 3-node network (root; network namespaces only).

    bench/user-service-load.py [--requests 500] [--confirmation 3]

Starts three nodes with the multi-node test framework (tests/cluster), each in
namespaces of its own on one bridge, and from inside the first node's namespace:

1. starts a GET /api/v1/owners on the first node every 20 ms for 15 s, each on a
   connection of its own and whether or not the earlier ones have answered,
   with no other load (the baseline);
2. sends REQUESTS submit-and-wait requests at once, each of its own owner
   (nonce 0), spread over the three nodes' user services, with the given
   confirmation depth, while reading GET /api/v1/owners as in 1 until every
   submission has answered.

Prints, as JSON, the answers of the submissions (status counts, slowest answer
against its limit of (confirmation + 1) * 3 s) and the latency percentiles of
the owner reads of both phases. Everything stops by itself: each request has a
deadline, the whole run is bounded, and the nodes and namespaces are removed at
the end. The node binary is build/release/vorneth unless VORNETH_BINARY says
otherwise.
"""

import argparse
import json
import os
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "cluster"))

import cluster  # noqa: E402

# Runs inside the first node's network namespace.
CLIENT = textwrap.dedent('''
    import asyncio, json, sys, time

    targets, reader_host, requests, confirmation = json.loads(sys.argv[1])
    PORT = 56784
    LIMIT = (confirmation + 1) * 3

    async def request(host, method, path, body=b"", timeout=10):
        async def exchange():
            reader, writer = await asyncio.open_connection(host, PORT)
            try:
                writer.write((f"{method} {path} HTTP/1.1\\r\\nHost: {host}:{PORT}\\r\\n"
                              f"Connection: close\\r\\nContent-Type: application/json\\r\\n"
                              f"Content-Length: {len(body)}\\r\\n\\r\\n").encode() + body)
                await writer.drain()
                answer = await reader.read()
            finally:
                writer.close()
            return int(answer.split(b" ", 2)[1])
        try:
            return await asyncio.wait_for(exchange(), timeout)
        except (asyncio.TimeoutError, OSError, IndexError, ValueError):
            return 0

    async def read_once(latencies):
        began = time.monotonic()
        status = await request(reader_host, "GET", "/api/v1/owners")
        latencies.append((time.monotonic() - began, status))

    # A read starts every 20 ms whether or not the earlier ones have answered,
    # as users' reads do, so that a stall shows in every read it holds.
    async def read_owners(until, latencies):
        reads = []
        while not until():
            reads.append(asyncio.create_task(read_once(latencies)))
            await asyncio.sleep(0.02)
        await asyncio.gather(*reads)

    async def submit(i, answers):
        tx = json.dumps({"OwnerID": 1000000 + i, "Nonce": 0, "Data": f"load {i}"}).encode()
        began = time.monotonic()
        status = await request(targets[i % len(targets)], "POST",
                               f"/api/v1/transactions?confirmation={confirmation}", tx,
                               timeout=LIMIT + 60)
        answers.append((status, time.monotonic() - began))

    def percentiles(latencies):
        ms = sorted(1000 * seconds for seconds, _ in latencies)
        pick = lambda q: round(ms[min(int(q * len(ms)), len(ms) - 1)], 1)
        return {"reads": len(ms), "failed": sum(1 for _, s in latencies if s != 200),
                "p50_ms": pick(0.5), "p90_ms": pick(0.9), "p99_ms": pick(0.99),
                "max_ms": round(ms[-1], 1), "over_100_ms": sum(1 for m in ms if m > 100)}

    async def main():
        baseline = []
        stop_at = time.monotonic() + 15
        await read_owners(lambda: time.monotonic() > stop_at, baseline)

        answers, loaded = [], []
        began = time.monotonic()
        reads = asyncio.create_task(read_owners(lambda: len(answers) == requests, loaded))
        await asyncio.gather(*(submit(i, answers) for i in range(requests)))
        await reads
        statuses = {}
        for status, _ in answers:
            statuses[str(status)] = statuses.get(str(status), 0) + 1
        print(json.dumps({
            "submissions": requests, "confirmation": confirmation, "limit_s": LIMIT,
            "statuses": statuses,
            "slowest_answer_s": round(max(s for _, s in answers), 2),
            "all_answered_in_s": round(time.monotonic() - began, 2),
            "owners_baseline": percentiles(baseline),
            "owners_under_load": percentiles(loaded)}, indent=1))

    asyncio.run(main())
''')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--confirmation", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (it creates network namespaces)")
    if not 1 <= args.requests <= 2000 or not 0 <= args.confirmation <= 10:
        sys.exit("--requests 1 to 2000, --confirmation 0 to 10")

    with cluster.Cluster(label="load") as network:
        nodes = network.start_network(3)
        network.wait_for_one_chain(2 * cluster.DISCOVERY_PERIOD)
        client = network.root / "client.py"
        client.write_text(CLIENT)
        setup = json.dumps([[n.address for n in nodes], nodes[0].address, args.requests,
                            args.confirmation])
        result = nodes[0].exec(sys.executable, str(client), setup,
                               timeout=15 + (args.confirmation + 1) * 3 + 120)
        print(result.stdout, end="")
        if result.stderr:
            print(result.stderr, file=sys.stderr)


if __name__ == "__main__":
    main()
