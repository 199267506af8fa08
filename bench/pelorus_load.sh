#!/usr/bin/env bash
# Load on the update server over loopback, beside nginx serving the same manifest.json as a
# static file, in one run: wrk against nginx, then against Pelorus /health and /manifest
# (every reply signed afresh), each for a bounded time. Prints requests per second, p50 and
# p99 latency, the CPU time each server used per request and the ratios to nginx, then the system calls per kept-alive request of each
# (strace over a fixed number of requests). Then the HTTP server's own scenario
# (httpserver_load): a quick route's latency with and without 200 requests held in a blocking
# route.
#
# usage: bench/pelorus_load.sh [BUILD_DIR]     (default: build)
#   DURATION=10s THREADS=2 CONNECTIONS=32 override wrk's settings; BLOCKED=200 the number of
#   requests held in the blocking route; SYSCALL_REQUESTS=20000 the requests over which system
#   calls are counted (with strace, when it is installed).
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
syscall_requests=${SYSCALL_REQUESTS:-20000}

bash scripts/install-deps.sh --bench
command -v wrk >/dev/null || { echo "pelorus_load: wrk is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "pelorus_load: $bin not found; build the Pelorus target first" >&2; exit 1; }
[ -x "$loadbin" ] || { echo "pelorus_load: $loadbin not found; build httpserver_load first" >&2; exit 1; }

source bench/load_common.sh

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

# nginx serving the same manifest as a static file.
mkdir -p "$work/html"
cp "$work/releases/manifest.json" "$work/html/manifest.json"
start_nginx "$work/html"

port=$(free_port)
"$bin" -port "$port" -releases "$work/releases" -private-key "$work/private_key.pem" \
  2>"$work/server.log" &
pids+=($!)
wait_port "$port"

echo "loopback, wrk -t$threads -c$connections -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
header target
read -r -a ng <<<"$(measure "http://127.0.0.1:$nginx_port/manifest.json" "" "" "$(nginx_workers)")"
row "nginx /manifest.json" "${ng[@]}"
read -r -a health <<<"$(measure "http://127.0.0.1:$port/health" "" "" "${pids[1]}")"
row "Pelorus /health" "${health[@]}"
read -r -a manifest <<<"$(measure "http://127.0.0.1:$port/manifest" "" "" "${pids[1]}")"
row "Pelorus /manifest" "${manifest[@]}"
awk -v n="${ng[0]}" -v h="${health[0]}" -v m="${manifest[0]}" 'BEGIN {
  printf "ratio to nginx: /health %.2fx (goal 0.8x), /manifest %.2fx (goal 0.5x)\n", h / n, m / n
}'

# System calls per kept-alive request, over a fixed number of requests (SYSCALL_REQUESTS).
echo
echo "system calls per request (strace -c -f, $syscall_requests requests over 4 connections)"
echo "nginx /manifest.json  $(count_syscalls "$(nginx_workers)" "$nginx_port" /manifest.json "$syscall_requests")"
echo "Pelorus /health       $(count_syscalls "${pids[1]}" "$port" /health "$syscall_requests")"
echo "Pelorus /manifest     $(count_syscalls "${pids[1]}" "$port" /manifest "$syscall_requests")"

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
header "requests held"
for held in 0 "$blocked"; do
  fifo=$work/load.$held
  mkfifo "$fifo"
  "$loadbin" --blocked "$held" >"$fifo" &
  pids=($!)
  ready= loadport=
  read -r ready loadport <"$fifo" || true
  [ "$ready" = ready ] || { echo "pelorus_load: httpserver_load did not start" >&2; exit 1; }
  read -r -a quick <<<"$(measure "http://127.0.0.1:$loadport/quick" "" "" "${pids[0]}")"
  row "$held blocked" "${quick[@]}"
  kill -TERM "${pids[0]}"
  wait "${pids[0]}" || true
  pids=()
done
