#!/usr/bin/env bash
# Tail latency of the monitor API against nginx, each pinned to one core with wrk
# on the other:
#
#   bench/http-tail.sh [path/to/vorneth] [seconds] [rounds]
#
# Starts a node (in a fresh working directory) pinned to CPU 0 and an nginx of
# its own with one worker pinned to CPU 0 as well, then runs `wrk -t1 -c50
# --latency` pinned to CPU 1 against GET /head and GET /blocks/UUID of each, in
# turns, `rounds` times, and prints requests/s and the 50th/99th percentiles of
# every run. Stops both processes by their ids. Needs wrk, nginx and taskset
# (scripts/install-deps), two CPUs and a free port 56780.
set -euo pipefail

node_binary="${1:-build/release/vorneth}"
seconds="${2:-10}"
rounds="${3:-3}"
source "$(dirname "$0")/http-pair.sh"
start_pair "$node_binary" "taskset -c 0" "taskset -c 0" "worker_processes 1;
worker_cpu_affinity 0001;
master_process off;"

# "requests/s p50 p99" of one run; p50/p99 in ms.
run() {
  local out
  out="$(taskset -c 1 wrk -t1 -c50 -d"${seconds}s" --latency "$1")"
  if grep -qE "Socket errors|Non-2xx" <<<"$out"; then echo "errors in: wrk $1" >&2; echo "$out" >&2; fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f", rps, p50, p99 }' <<<"$out"
}

echo "| endpoint | round | node req/s | node p50 / p99 ms | nginx req/s | nginx p50 / p99 ms |"
echo "|---|---|---|---|---|---|"
for name in head block; do
  if [ "$name" = head ]; then node_url="$monitor/head"; else node_url="$monitor/blocks/$uuid"; fi
  for r in $(seq "$rounds"); do
    read -r a b c <<<"$(run "$node_url")"
    read -r x y z <<<"$(run "$reference/$name")"
    echo "| $name | $r | $a | $b / $c | $x | $y / $z |"
  done
done
