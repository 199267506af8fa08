#!/usr/bin/env bash
# Load on the update server over loopback, beside nginx serving the same manifest.json as a
# static file, in one run: wrk against nginx, then against Pelorus /health and /manifest
# (every reply signed afresh), each for a bounded time. Prints requests per second, p50 and
# p99 latency and the ratios to nginx. Then the HTTP server's own scenario (httpserver_load):
# a quick route's latency with and without 200 requests held in a blocking route.
#
# usage: bench/pelorus_load.sh [BUILD_DIR]     (default: build)
#   DURATION=10s THREADS=2 CONNECTIONS=32 override wrk's settings; BLOCKED=200 the number of
#   requests held in the blocking route.
# Needs wrk, nginx (scripts/install-deps.sh --bench installs it) and the targets Pelorus and
# httpserver_load built in BUILD_DIR. nginx and httpserver_load listen on 127.0.0.1 only;
# Pelorus has no address flag and listens on every interface, on a free port, and is sent
# loopback traffic only. Every server runs in the foreground of this script, with its files
# in a temporary folder; all are stopped at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/Pelorus
loadbin=$build/bench/httpserver_load
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
blocked=${BLOCKED:-200}

bash scripts/install-deps.sh --bench
command -v wrk >/dev/null || { echo "pelorus_load: wrk is not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "pelorus_load: nginx is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "pelorus_load: $bin not found; build the Pelorus target first" >&2; exit 1; }
[ -x "$loadbin" ] || { echo "pelorus_load: $loadbin not found; build httpserver_load first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "pelorus_load: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

sh tools/keygen/keygen.sh -output "$work" >/dev/null
mkdir -p "$work/releases"
cat >"$work/releases/manifest.json" <<'JSON'
{
  "version": "2.4.1",
  "build": 241,
  "release_date": "2026-05-13T13:43:32+03:00",
  "min_launcher_version": "1.0.0",
  "rollout_percentage": 25,
  "files": {
    "Orvane.Core": {"url": "https://updates.example/releases/Orvane.Core", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 12345678},
    "Orvane e-Imza": {"url": "https://updates.example/releases/Orvane%20e-Imza", "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 2345678},
    "drivers.zip": {"url": "https://updates.example/releases/drivers.zip", "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", "size": 345678},
    "i18n.zip": {"url": "https://updates.example/releases/i18n.zip", "sha256": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd", "size": 45678},
    "docs.zip": {"url": "https://updates.example/releases/docs.zip", "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "size": 5678}
  },
  "changelog": {"en": "Faster card scan; fixes for PAdES <LTV> & OCSP", "tr": "Daha hızlı kart tarama"},
  "config_schema_version": 3,
  "timestamp": 0,
  "nonce": "",
  "signature": ""
}
JSON

# nginx: its own prefix and configuration in the temporary folder, in the foreground, on
# 127.0.0.1 only; pid, logs and temporary files stay in the folder. Tuned as a production
# static server would be (a worker per core, sendfile, no access log). When this script runs
# as root, the workers run as nginx's default unprivileged user, so the folder is readable.
ngx=$work/nginx
mkdir -p "$ngx/html" "$ngx/logs" "$ngx/tmp"
cp "$work/releases/manifest.json" "$ngx/html/manifest.json"
chmod 0755 "$work" "$ngx" "$ngx/html"
chmod 0644 "$ngx/html/manifest.json"
nginx_port=$(free_port)
cat >"$ngx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $ngx/logs/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 1024; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ngx/html;
  }
}
CONF
"$nginx" -p "$ngx" -e "$ngx/logs/error.log" -c "$ngx/nginx.conf" &
pids+=($!)

port=$(free_port)
"$bin" -port "$port" -releases "$work/releases" -private-key "$work/private_key.pem" \
  2>"$work/server.log" &
pids+=($!)
wait_port "$nginx_port"
wait_port "$port"

# One wrk run: "requests/s p50 p99 errors" (latencies in milliseconds).
measure() {
  local out rps p50 p99 errors
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") ${errors:-}"
}
# wrk prints 812.00us, 1.20ms or 2.01s.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}
row() {  # name rps p50 p99 [errors...]
  local name=$1 rps=$2 p50=$3 p99=$4
  shift 4
  printf '%-22s %12s %10s %10s\n' "$name" "$rps" "$p50" "$p99"
  [ $# -eq 0 ] || echo "  $*"
}

echo "loopback, wrk -t$threads -c$connections -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %12s %10s %10s\n' target "requests/s" "p50 ms" "p99 ms"
read -r -a ng <<<"$(measure "http://127.0.0.1:$nginx_port/manifest.json")"
row "nginx /manifest.json" "${ng[@]}"
read -r -a health <<<"$(measure "http://127.0.0.1:$port/health")"
row "Pelorus /health" "${health[@]}"
read -r -a manifest <<<"$(measure "http://127.0.0.1:$port/manifest")"
row "Pelorus /manifest" "${manifest[@]}"
awk -v n="${ng[0]}" -v h="${health[0]}" -v m="${manifest[0]}" 'BEGIN {
  printf "ratio to nginx: /health %.2fx (goal 0.5x), /manifest %.2fx (goal 0.3x)\n", h / n, m / n
}'

kill -TERM "${pids[1]}"
wait "${pids[1]}" || true
kill -TERM "${pids[0]}"
wait "${pids[0]}" || true
pids=()

# The blocking scenario: httpserver_load serves a quick route and a blocking one; with
# --blocked N it holds N requests in the blocking route (each waits for the whole run) before
# it prints its port. The quick route's latency is measured without and with them.
echo
echo "quick route beside a blocking one (httpserver_load), wrk -t$threads -c$connections -d$duration"
printf '%-22s %12s %10s %10s\n' "requests held" "requests/s" "p50 ms" "p99 ms"
for held in 0 "$blocked"; do
  fifo=$work/load.$held
  mkfifo "$fifo"
  "$loadbin" --blocked "$held" >"$fifo" &
  pids=($!)
  ready= loadport=
  read -r ready loadport <"$fifo" || true
  [ "$ready" = ready ] || { echo "pelorus_load: httpserver_load did not start" >&2; exit 1; }
  read -r -a quick <<<"$(measure "http://127.0.0.1:$loadport/quick")"
  row "$held blocked" "${quick[@]}"
  kill -TERM "${pids[0]}"
  wait "${pids[0]}" || true
  pids=()
done
