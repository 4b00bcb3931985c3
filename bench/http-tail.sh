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

node_binary="$(realpath "${1:-build/release/vorneth}")"
seconds="${2:-10}"
rounds="${3:-3}"
nginx_port=56799
monitor="http://127.0.0.1:56780"
reference="http://127.0.0.1:${nginx_port}"

work="$(mktemp -d)"
chmod 755 "$work"
node_pid=""
nginx_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && exec taskset -c 0 "$node_binary" 2>"$work/node.log") &
node_pid=$!
for _ in $(seq 100); do curl -sf "$monitor/head" >/dev/null && break; sleep 0.1; done
sleep 2  # let the miner make a block or two

mkdir -p "$work/www"
curl -sf "$monitor/head" >"$work/www/head"
uuid="$(tr -d '\n' <"$work/www/head")"
curl -sf "$monitor/blocks/$uuid" >"$work/www/block"

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
worker_cpu_affinity 0001;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
master_process off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile off;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type application/json;
  server {
    listen 127.0.0.1:${nginx_port};
    root $work/www;
  }
}
CONF
taskset -c 0 nginx -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf "$reference/head" >/dev/null && break; sleep 0.1; done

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
