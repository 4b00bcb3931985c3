#!/usr/bin/env bash
# The owner queries of the monitor API on a node restored from a long chain,
# and what they cost the other requests.
#
#   bench/owners-load.sh [path/to/vorneth] [blocks] [seconds] [rounds]
#
# Writes a backup.db of BLOCKS blocks (default 1,000,000; one transaction each,
# 10,000 owners, owner i's nonces in chain order) with the sqlite3 tool, starts
# the node on a copy of it in a fresh working directory and, once the restore
# is logged, measures with wrk (one thread, --latency, SECONDS each):
#   - GET /owners and GET /owners/4321/transactions, one connection each;
#   - GET /head with four connections: alone, then while four other
#     connections loop GET /owners, then while four loop GET /blocks/UUID (the
#     cheapest answer, as the reference for what any four busy clients cost on
#     this machine). Node and clients share all CPUs at equal priority.
#   - The same GET /head pair, ROUNDS times (default 3), with the node
#     restarted on CPU 0 and every client on CPU 1, where the four GET /owners loops run at idle priority (they take
#     only the time the measured client leaves) and, in the run alone, an
#     idle-priority busy loop keeps CPU 1 from idling, so that both runs differ
#     only in what the node serves besides GET /head.
# Stops the node by its id after each part. Needs wrk, sqlite3, taskset and chrt
# (scripts/install-deps), two CPUs and a free port 56780: run it under a
# network namespace of its own.
set -euo pipefail

node_binary="$(realpath "${1:-build/release/vorneth}")"
blocks="${2:-1000000}"
seconds="${3:-10}"
rounds="${4:-3}"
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

# Starts the node, pinned by the words of $1 (e.g. "taskset -c 0", or ""), on a
# fresh copy of the backup; returns once its API answers.
start_node() {
  local prefix
  read -r -a prefix <<<"$1"
  rm -rf "$work/node" && mkdir "$work/node" && cp "$work/backup.db" "$work/node/"
  (cd "$work/node" && exec "${prefix[@]}" "$node_binary" 2>"$work/node.log") &
  node_pid=$!
  for _ in $(seq 600); do grep -q "从备份数据库恢复区块" "$work/node.log" 2>/dev/null && break; sleep 0.05; done
  for _ in $(seq 100); do curl -sf "$monitor/head" >/dev/null && break; sleep 0.05; done
}

stop_node() {
  kill -9 "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=""
}

# Median, 99th percentile and requests per second of one wrk run, with the
# words of $3 before wrk.
latency() {
  local prefix
  read -r -a prefix <<<"${3:-}"
  "${prefix[@]}" wrk -t1 -c"$1" -d"${seconds}s" --latency "$2" |
    awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Requests\/sec/ {rps = $2}
         END {printf "median %s, p99 %s, %s req/s\n", p50, p99, rps}'
}

# GET /head with four connections while the command in the remaining words
# runs, from a second before the measurement to a second after it.
beside() {
  local measure_prefix="$1" label="$2"
  shift 2
  timeout "$((seconds + 2))" "$@" >/dev/null 2>&1 &
  local load_pid=$!
  sleep 1
  echo "$label: $(latency 4 "$monitor/head" "$measure_prefix")"
  wait "$load_pid" 2>/dev/null || true
}

loop_owners=(wrk -t1 -c4 -d"$((seconds + 2))s" "$monitor/owners")

start=$(date +%s%N)
start_node ""
echo "restore and index until the API answers: $(( ($(date +%s%N) - start) / 1000000 )) ms"
grep "从备份数据库恢复区块" "$work/node.log" || true
head_uuid="$(curl -sf "$monitor/head" | tr -d '\n')"

echo "answer sizes: /owners $(curl -sf "$monitor/owners" | wc -c) B," \
  "/owners/4321/transactions $(curl -sf "$monitor/owners/4321/transactions" | wc -c) B"

echo "Node and clients on all CPUs, equal priority:"
echo "GET /owners, 1 connection: $(latency 1 "$monitor/owners")"
echo "GET /owners/4321/transactions, 1 connection: $(latency 1 "$monitor/owners/4321/transactions")"
echo "GET /head alone, 4 connections: $(latency 4 "$monitor/head")"
beside "" "GET /head beside 4 loops of GET /owners" "${loop_owners[@]}"
beside "" "GET /head beside 4 loops of GET /blocks/UUID" \
  wrk -t1 -c4 -d"$((seconds + 2))s" "$monitor/blocks/$head_uuid"
stop_node

echo "Node on CPU 0, clients on CPU 1, the background ones at idle priority:"
start_node "taskset -c 0"
for round in $(seq "$rounds"); do
  beside "taskset -c 1" "$round. GET /head alone, 4 connections" \
    taskset -c 1 chrt --idle 0 sh -c 'while :; do :; done'
  beside "taskset -c 1" "$round. GET /head beside 4 loops of GET /owners" \
    taskset -c 1 chrt --idle 0 "${loop_owners[@]}"
done
stop_node
