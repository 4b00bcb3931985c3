# A node and an nginx of their own on loopback, for the HTTP load scripts.
# Sourced by them; after `start_pair`, $monitor and $reference are the two base
# URLs, $uuid is the node's head, and $work/www holds the files "head", "block"
# and "empty" with the bodies of the measured answers, which nginx serves. Both
# processes are stopped by their ids, and $work removed, when the script exits.
#
#   start_pair NODE_BINARY NODE_PREFIX NGINX_PREFIX NGINX_MAIN_SETTINGS
#
# The prefixes run before each program (e.g. "taskset -c 0", or ""); the
# settings go into nginx.conf's main context (e.g. "worker_processes auto;").

nginx_port=56799
monitor="http://127.0.0.1:56780"
reference="http://127.0.0.1:${nginx_port}"
work="$(mktemp -d)"
chmod 755 "$work"
node_pid=""
nginx_pid=""
cleanup_pair() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup_pair EXIT

start_pair() {
  local node_binary node_prefix nginx_prefix nginx_main
  node_binary="$(realpath "$1")"
  read -r -a node_prefix <<<"$2"
  read -r -a nginx_prefix <<<"$3"
  nginx_main="$4"

  (cd "$work" && exec "${node_prefix[@]}" "$node_binary" 2>"$work/node.log") &
  node_pid=$!
  for _ in $(seq 100); do curl -sf "$monitor/head" >/dev/null && break; sleep 0.1; done
  sleep 2  # let the miner make a block or two

  mkdir -p "$work/www"
  curl -sf "$monitor/head" >"$work/www/head"
  uuid="$(tr -d '\n' <"$work/www/head")"
  curl -sf "$monitor/blocks/$uuid" >"$work/www/block"
  : >"$work/www/empty"

  cat >"$work/nginx.conf" <<EOF
$nginx_main
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  # Files this small go out faster from a buffer than through sendfile (measured
  # here: about 62,000 against 50,000 requests per second).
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
EOF
  "${nginx_prefix[@]}" nginx -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -sf "$reference/head" >/dev/null && break; sleep 0.1; done
}
