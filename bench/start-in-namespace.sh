#!/usr/bin/env bash
# How long a node takes from its start to its first GET /head answer, started
# on a copy of a backup file in a network namespace of its own with a veth
# link and an address, as the cluster tests start one (root only).
#
#   bench/start-in-namespace.sh NODE BACKUP_DB [ROUNDS]
#
# Each round makes the namespace, starts NODE in a fresh working directory
# holding a copy of BACKUP_DB (with a private /tmp for its single-instance
# guard), polls GET /head every 5 ms from inside the namespace, prints the
# seconds to the first answer and the node's resident memory then, stops the
# node by its id and removes what it made. Environment variables of this
# script reach the node.
set -euo pipefail
node_binary="$(realpath "$1")"
backup="$(realpath "$2")"
rounds="${3:-2}"
poller='
import http.client, subprocess, sys, time
started = time.monotonic()
log = open(sys.argv[2] + "/node.log", "wb")
node = subprocess.Popen([sys.argv[1]], cwd=sys.argv[2], stdout=log, stderr=log)
try:
    while True:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", 56780, timeout=1)
            connection.request("GET", "/head")
            if connection.getresponse().status == 200:
                break
        except OSError:
            time.sleep(0.005)
    elapsed = time.monotonic() - started
    rss = [line for line in open(f"/proc/{node.pid}/status") if line.startswith("VmRSS")]
    print(f"{elapsed:.3f} s to the first answer, resident {int(rss[0].split()[1]) // 1024} MiB")
finally:
    node.kill()
    node.wait()
'
for _ in $(seq "$rounds"); do
  ns="vorneth-start-$$"
  work="$(mktemp -d /var/tmp/vorneth-start.XXXXXX)"
  cleanup() { ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"; }
  trap cleanup EXIT
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "vs$$" type veth peer name eth0 netns "$ns"
  ip -n "$ns" addr add 10.99.0.2/24 dev eth0
  ip -n "$ns" link set eth0 up
  cp "$backup" "$work/backup.db"
  ip netns exec "$ns" unshare --mount --propagation private \
    sh -c 'mount -t tmpfs tmpfs /tmp && exec python3 -c "$0" "$1" "$2"' "$poller" "$node_binary" "$work"
  cleanup
  trap - EXIT
done
