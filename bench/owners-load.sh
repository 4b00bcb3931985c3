#!/usr/bin/env bash
# The owner queries of the monitor API on a node restored from a long chain,
# and what they cost the other requests.
#
#   bench/owners-load.sh [path/to/vorneth] [blocks] [seconds]
#
# Writes a backup.db of BLOCKS blocks (default 1,000,000; one transaction each,
# 10,000 owners, owner i's nonces in chain order) with the sqlite3 tool, starts
# the node on it in a fresh working directory and, once the restore is logged,
# measures with wrk (one thread, --latency):
#   - GET /owners and GET /owners/4321/transactions, one connection each;
#   - GET /head with four connections, alone, then while four other
#     connections loop GET /owners, in the same run.
# Then stops the node by its id. Needs wrk and sqlite3 (scripts/install-deps)
# and a free port 56780: run it under a network namespace of its own.
set -euo pipefail

node_binary="$(realpath "${1:-build/release/vorneth}")"
blocks="${2:-1000000}"
seconds="${3:-10}"
monitor="http://127.0.0.1:56780"

work="$(mktemp -d)"
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sqlite3 "$work/backup.db" <<EOF
CREATE TABLE backup (
  ID INTEGER PRIMARY KEY AUTOINCREMENT, Timestamp REAL, MinerAddress TEXT,
  UUID TEXT, Height TEXT, ParentUUID TEXT, Transactions TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${blocks})
INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, Transactions)
SELECT 1765700000.0 + i, 'bench-' || (i % 7), i * 7919 + 1000000007, i,
       CASE WHEN i = 1 THEN 0 ELSE (i - 1) * 7919 + 1000000007 END,
       '[{"OwnerID":' || (i % 10000) || ',"Nonce":' || (i / 10000) || ',"Data":"payload"}]'
FROM n;
EOF

start=$(date +%s%N)
(cd "$work" && exec "$node_binary" 2>"$work/node.log") &
node_pid=$!
for _ in $(seq 600); do grep -q "从备份数据库恢复区块" "$work/node.log" 2>/dev/null && break; sleep 0.05; done
for _ in $(seq 100); do curl -sf "$monitor/head" >/dev/null && break; sleep 0.05; done
echo "restore and index until the API answers: $(( ($(date +%s%N) - start) / 1000000 )) ms"
grep "从备份数据库恢复区块" "$work/node.log" || true

echo "answer sizes: /owners $(curl -sf "$monitor/owners" | wc -c) B," \
  "/owners/4321/transactions $(curl -sf "$monitor/owners/4321/transactions" | wc -c) B"

# Median, 99th percentile and requests per second of one wrk run.
latency() {
  wrk -t1 -c"$1" -d"${seconds}s" --latency "$2" |
    awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Requests\/sec/ {rps = $2}
         END {printf "median %s, p99 %s, %s req/s\n", p50, p99, rps}'
}

echo "GET /owners, 1 connection: $(latency 1 "$monitor/owners")"
echo "GET /owners/4321/transactions, 1 connection: $(latency 1 "$monitor/owners/4321/transactions")"
echo "GET /head alone, 4 connections: $(latency 4 "$monitor/head")"
wrk -t1 -c4 -d"$((seconds + 2))s" "$monitor/owners" >/dev/null &
owners_pid=$!
sleep 1
echo "GET /head beside 4 loops of GET /owners: $(latency 4 "$monitor/head")"
wait "$owners_pid"
