#!/usr/bin/env bash
# Load benchmark of the monitor API with wrk, against nginx serving static files
# of the same sizes on loopback in the same run.
#
#   bench/http-load.sh [path/to/vorneth] [seconds]
#
# Starts a node (in a fresh working directory) and an nginx of its own, measures
# GET /head, GET /blocks/UUID and POST /transactions with 64 keep-alive
# connections, then GET /head with 1,000 connections (wrk reports any socket
# error or non-2xx answer on standard error), and stops both processes by their
# ids. Needs wrk and nginx (scripts/install-deps) and a free port 56780.
set -euo pipefail

node_binary="${1:-build/release/vorneth}"
seconds="${2:-10}"
source "$(dirname "$0")/http-pair.sh"
start_pair "$node_binary" "" "" "worker_processes auto;"

cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"OwnerID":7,"Nonce":0,"Data":"load"}'
wrk.headers["Content-Type"] = "application/json"
EOF

# Requests per second of one wrk run; socket errors and non-2xx answers are
# reported on standard error with the whole wrk output.
rate() {
  local out
  out="$(wrk -t2 -c"$1" -d"${seconds}s" "${@:2}")"
  if grep -qE "Socket errors|Non-2xx" <<<"$out"; then
    echo "errors in: wrk -c$1 ${*:2}" >&2
    echo "$out" >&2
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

median() { tr ' ' '\n' <<<"$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

row() {  # name, node rates, nginx rates (medians are compared)
  local x y
  x="$(median "$2")"
  y="$(median "$3")"
  awk -v n="$1" -v a="$2" -v b="$3" -v x="$x" -v y="$y" \
    'BEGIN { printf "| %s | %.0f (%s) | %.0f (%s) | %.0f %% |\n", n, x, a, y, b, 100 * x / y }'
}

# Node and nginx measured in turns, `rounds` times each, so that both see the
# same share of a busy machine.
rounds=3
compare() {  # name, node wrk arguments..., --, nginx wrk arguments...
  local name="$1" node_rates="" nginx_rates="" node_args=() nginx_args=()
  shift
  while [ "$1" != "--" ]; do node_args+=("$1"); shift; done
  shift
  nginx_args=("$@")
  for _ in $(seq "$rounds"); do
    node_rates+="$(printf '%.0f' "$(rate 64 "${node_args[@]}")") "
    nginx_rates+="$(printf '%.0f' "$(rate 64 "${nginx_args[@]}")") "
  done
  row "$name" "${node_rates% }" "${nginx_rates% }"
}

echo "| endpoint (64 connections, keep-alive) | node req/s: median (runs) | nginx req/s, same body size: median (runs) | node / nginx |"
echo "|---|---|---|---|"
compare "GET /head ($(stat -c %s "$work/www/head") B)" "$monitor/head" -- "$reference/head"
compare "GET /blocks/UUID ($(stat -c %s "$work/www/block") B)" "$monitor/blocks/$uuid" -- "$reference/block"
compare "POST /transactions (201, empty)" -s "$work/post.lua" "$monitor/transactions" -- "$reference/empty"
echo
echo "GET /head with 1,000 connections: node $(rate 1000 "$monitor/head") req/s, nginx $(rate 1000 "$reference/head") req/s"
