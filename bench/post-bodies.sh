#!/usr/bin/env bash
# Peak memory of a node that reads large request bodies of awkward shapes.
#
#   bench/post-bodies.sh [path/to/vorneth] [MiB per body] [bodies at once]
#
# Runs itself in network and mount namespaces of its own (scripts/isolated;
# needs root). For each shape below it starts the node in a fresh working
# directory, sends `bodies at once` (8) POST requests of `MiB per body` (60)
# bytes together with curl, asks GET /head every 0.2 s meanwhile, and prints
# the node's peak resident memory (VmHWM of /proc/PID/status) before and after
# the posts, the answers' statuses and the GET /head probes; then it stops the
# node by its id. A watchdog kills the node (by its id) once its resident
# memory passes VORNETH_BENCH_RSS_MB (default 10000), so that a build that holds
# far more than its bodies cannot take the machine down; the row then says so.
#
# Shapes: POST /blocks with [0,0,...], [{},{},...], [null,null,...] and
# [{"X":[[[...]]]},...] (arrays 40 deep inside a key no field takes), and POST
# /transactions with one object whose "Data" is a single long string (and
# whose nonce is refused, so that nothing enters the pool).
set -euo pipefail

if [ -z "${VORNETH_BENCH_ISOLATED:-}" ]; then
  exec env VORNETH_BENCH_ISOLATED=1 "$(dirname "$0")/../scripts/isolated" bash "$0" "$@"
fi

node_binary="$(realpath "${1:-build/release/vorneth}")"
mib="${2:-60}"
bodies="${3:-8}"
rss_limit_kib="$(( ${VORNETH_BENCH_RSS_MB:-10000} * 1000 ))"
monitor="http://127.0.0.1:56780"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# make_body SHAPE FILE: a body of about $mib MiB.
make_body() {
  python3 - "$1" "$((mib << 20))" "$2" <<'EOF'
import sys
shape, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
elements = {"zeros": "0", "empty-objects": "{}", "nulls": "null",
            "deep-unknown": '{"X":' + "[" * 40 + "]" * 40 + "}"}
with open(path, "w") as out:
    if shape == "long-string":
        out.write('{"Data":"' + "a" * (size - 32) + '","Nonce":-1}')
    else:
        element = elements[shape]
        out.write("[" + ",".join([element] * (size // (len(element) + 1))) + "]")
EOF
}

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$node_pid/status"; }

# Kills the node once its resident memory passes the limit; polls every 50 ms
# until $work/stop exists or the node is gone.
watchdog() {
  local rss
  while [ ! -e "$work/stop" ] && rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$node_pid/status" 2>/dev/null)"; do
    if [ "${rss:-0}" -gt "$rss_limit_kib" ]; then
      echo "$rss" >"$work/killed"
      kill -9 "$node_pid"
      return
    fi
    sleep 0.05
  done
}

start_node() {
  mkdir -p "$work/node"
  (cd "$work/node" && exec "$node_binary" 2>"$work/node.log") &
  node_pid=$!
  for _ in $(seq 100); do curl -sf "$monitor/head" >/dev/null && return; sleep 0.1; done
  echo "the node did not start; its log:" >&2
  cat "$work/node.log" >&2
  exit 1
}

stop_node() {
  kill "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=""
  rm -rf "$work/node"
}

# Asks GET /head every 0.2 s until $work/stop exists; writes "probes failed
# slowest-seconds" to $work/probes.
probe_head() {
  local probes=0 failed=0 slowest=0 out
  while [ ! -e "$work/stop" ]; do
    out="$(curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' "$monitor/head" || true)"
    probes=$((probes + 1))
    [ "${out%% *}" = 200 ] || failed=$((failed + 1))
    slowest="$(awk -v a="$slowest" -v b="${out##* }" 'BEGIN { print (b + 0 > a + 0) ? b : a }')"
    sleep 0.2
  done
  echo "$probes $failed $slowest" >"$work/probes"
}

echo "| shape | path | answers | VmHWM before (MB) | VmHWM peak (MB) | GET /head probes: failed / slowest |"
echo "|---|---|---|---|---|---|"
for shape in zeros empty-objects nulls deep-unknown long-string; do
  path=/blocks
  [ "$shape" = long-string ] && path=/transactions
  make_body "$shape" "$work/body"
  start_node
  before="$(hwm_kib)"
  rm -f "$work/stop" "$work/killed"
  probe_head &
  prober=$!
  watchdog &
  guard=$!
  posts=()
  for i in $(seq "$bodies"); do
    (curl -s -o /dev/null -m 300 -w '%{http_code}' -H 'Content-Type: application/json' \
      --data-binary @"$work/body" "$monitor$path" || true) >"$work/status.$i" &
    posts+=($!)
  done
  wait "${posts[@]}" || true
  sleep 1
  if [ -e "$work/killed" ]; then
    peak="killed at $(( $(cat "$work/killed") / 1000 ))"
  elif kill -0 "$node_pid" 2>/dev/null; then
    peak="$(hwm_kib)"
  else
    peak="(node ended)"
  fi
  touch "$work/stop"
  wait "$prober" "$guard" || true
  read -r probes failed slowest <"$work/probes"
  answers="$(for f in "$work"/status.*; do echo "$(cat "$f")"; done | sort | uniq -c |
    awk '{printf "%s%s× %s", sep, $1, $2; sep=", "}')"
  awk -v s="$shape" -v p="$path" -v a="$answers" -v b="$before" -v k="$peak" \
    -v n="$probes" -v f="$failed" -v w="$slowest" \
    'BEGIN { printf "| %s | POST %s | %s | %.0f | %s | %d of %d / %.2f s |\n",
             s, p, a, b / 1000, (k ~ /^[0-9]+$/) ? sprintf("%.0f", k / 1000) : k, f, n, w }'
  rm -f "$work"/status.*
  stop_node
done
echo
echo "bodies of $mib MiB, $bodies at once; node $node_binary; watchdog at $((rss_limit_kib / 1000)) MB resident"
