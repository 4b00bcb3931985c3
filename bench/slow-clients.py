#!/usr/bin/env python3
"""Slow and idle clients against the monitor API, with a fresh client probing.

    bench/slow-clients.py [path/to/vorneth] [seconds] [connections]

Starts a node in a fresh working directory, then holds `connections` (1,000)
connections to 127.0.0.1:56780 that each send one byte of a request header per
second and never finish it (a connection the server drops is opened again at
once), for `seconds` (75). Meanwhile, from 4 s on, a fresh client in a process
of its own every 20 ms opens a
connection, sends GET /head and reads the answer; its latencies (connect to
last byte) are reported as percentiles, with the number of slow connections the
server dropped, the most open at once, and the node's resident memory. Stops
the node by its id. Loopback only; bounded in time.
"""
import asyncio
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST, PORT = "127.0.0.1", 56780


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def head_once():
    started = time.perf_counter()
    reader, writer = await asyncio.open_connection(HOST, PORT)
    writer.write(b"GET /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    await writer.drain()
    answer = await reader.read()
    writer.close()
    elapsed = time.perf_counter() - started
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected answer {answer[:40]!r}")
    return elapsed


class SlowClients:
    def __init__(self, count, until):
        self.count, self.until = count, until
        self.open = 0
        self.most_open = 0
        self.dropped = 0
        self.drop_ages = []

    async def one(self):
        # The header never ends: a request line, then one header byte a second.
        while time.monotonic() < self.until:
            try:
                reader, writer = await asyncio.open_connection(HOST, PORT)
            except OSError:
                await asyncio.sleep(0.1)
                continue
            self.open += 1
            self.most_open = max(self.most_open, self.open)
            first_byte = time.monotonic()
            try:
                writer.write(b"GET /head HTTP/1.1\r\n")
                await writer.drain()
                while time.monotonic() < self.until:
                    await asyncio.sleep(1)
                    if reader.at_eof():
                        raise ConnectionResetError
                    writer.write(b"X")
                    await writer.drain()
            except (ConnectionError, OSError):
                self.dropped += 1
                self.drop_ages.append(time.monotonic() - first_byte)
            finally:
                self.open -= 1
                writer.close()

    async def run(self):
        tasks = []
        for _ in range(self.count):
            tasks.append(asyncio.create_task(self.one()))
            await asyncio.sleep(0.002)  # ramp up over 2 s
        await asyncio.gather(*tasks)


def head_blocking():
    started = time.perf_counter()
    with socket.create_connection((HOST, PORT), timeout=5) as connection:
        connection.sendall(b"GET /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := connection.recv(4096):
            answer += chunk
    elapsed = time.perf_counter() - started
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected answer {answer[:40]!r}")
    return elapsed


def probe(seconds, results):
    """The fresh client, in a process of its own so that the slow clients'
    event loop does not delay it."""
    until = time.monotonic() + seconds
    latencies, failures = [], []
    while time.monotonic() < until:
        try:
            latencies.append(head_blocking())
        except Exception as error:  # noqa: BLE001 - every failure counts
            failures.append(repr(error))
        time.sleep(0.02)
    results.send((latencies, failures))


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


async def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/release/vorneth")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 75
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "node.log"), "wb") as log:
        node = subprocess.Popen([binary], cwd=work, stderr=log)
    try:
        for _ in range(100):
            try:
                await head_once()
                break
            except OSError:
                await asyncio.sleep(0.1)
        baseline = []
        for _ in range(200):
            baseline.append(await head_once())
            await asyncio.sleep(0.005)
        rss_before = rss_kib(node.pid)

        until = time.monotonic() + seconds
        slow = SlowClients(connections, until)
        rss_peak = rss_before
        receive, send = multiprocessing.Pipe(duplex=False)
        # The probe starts once the slow clients are all there.
        prober = multiprocessing.Process(target=probe, args=(seconds - 5, send))

        async def watch_memory():
            nonlocal rss_peak
            while time.monotonic() < until:
                rss_peak = max(rss_peak, rss_kib(node.pid))
                await asyncio.sleep(1)

        async def start_probe():
            await asyncio.sleep(4)
            prober.start()

        await asyncio.gather(slow.run(), watch_memory(), start_probe())
        latencies, failures = receive.recv()
        prober.join()
        alive = node.poll() is None
    finally:
        node.send_signal(signal.SIGKILL)
        node.wait()
        shutil.rmtree(work, ignore_errors=True)

    baseline.sort()
    latencies.sort()
    ages = sorted(slow.drop_ages)
    print(f"slow connections: {connections}, one byte a second, {seconds:.0f} s; "
          f"most open at once {slow.most_open}")
    print(f"dropped by the server: {slow.dropped} "
          f"(age at drop: min {percentile(ages, 0):.1f} s, median {percentile(ages, 0.5):.1f} s, "
          f"max {percentile(ages, 1.0):.1f} s)")
    print(f"GET /head, fresh client, alone:     n={len(baseline)} p50={percentile(baseline, .5)*1e3:.2f} ms "
          f"p99={percentile(baseline, .99)*1e3:.2f} ms")
    print(f"GET /head, fresh client, under load: n={len(latencies)} p50={percentile(latencies, .5)*1e3:.2f} ms "
          f"p99={percentile(latencies, .99)*1e3:.2f} ms max={percentile(latencies, 1.0)*1e3:.2f} ms "
          f"failures={len(failures)} {failures[:3]}")
    print(f"node resident memory: {rss_before} KiB before, {rss_peak} KiB peak; node alive: {alive}")


if __name__ == "__main__":
    asyncio.run(main())
