#!/usr/bin/env bash
# Load on the local signing service over loopback, beside nginx serving a static file of the
# same size, in one run: wrk against nginx, then against the service's IAmAlive probe, alone
# and while HALF_SENT connections hold half-sent request heads and SLOW requests wait in a slow
# signing flow (bench/restapi_load.cpp). The service closes a half-sent connection at its 30 s
# head limit and restapi_load opens it again at once, so the loaded rows are measured under the
# whole held load for any DURATION. Prints requests per second, p50 and p99 latency, the CPU
# time each server used per request, the ratio to nginx, and the system calls per kept-alive request of nginx and of the probe (strace
# over a fixed number of requests).
#
# usage: bench/restapi_load.sh [BUILD_DIR]     (default: build)
#   DURATION=10s THREADS=2 CONNECTIONS=32 override wrk's settings; HALF_SENT=100 SLOW=100 the
#   held connections and requests; SYSCALL_REQUESTS=20000 the requests over which system calls
#   are counted (with strace, when it is installed).
# Needs wrk, nginx (scripts/install-deps.sh --bench installs it) and the target restapi_load
# built in BUILD_DIR. Both servers listen on 127.0.0.1 only, in the foreground of this script,
# with their files in a temporary folder; both are stopped at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
loadbin=$build/bench/restapi_load
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
halfsent=${HALF_SENT:-100}
slow=${SLOW:-100}
syscall_requests=${SYSCALL_REQUESTS:-20000}

bash scripts/install-deps.sh --bench
command -v wrk >/dev/null || { echo "restapi_load: wrk is not installed" >&2; exit 1; }
[ -x "$loadbin" ] || { echo "restapi_load: $loadbin not found; build restapi_load first" >&2; exit 1; }

ROW_WIDTH=34
source bench/load_common.sh

# nginx serving "OK" under the probe's path.
mkdir -p "$work/html/ravix/signer"
printf OK >"$work/html/ravix/signer/IAmAlive"
start_nginx "$work/html"

# Starts restapi_load with its arguments; sets loadport.
start_service() {
  local fifo=$work/load.$#.$RANDOM ready=
  mkfifo "$fifo"
  "$loadbin" "$@" >"$fifo" &
  pids+=($!)
  read -r ready loadport <"$fifo" || true
  [ "$ready" = ready ] || { echo "restapi_load: restapi_load did not start" >&2; exit 1; }
}
stop_service() {
  kill -TERM "${pids[-1]}"
  wait "${pids[-1]}" || true
  unset 'pids[-1]'
}

echo "loopback, wrk -t$threads -c$connections -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
header target
read -r -a ng <<<"$(measure "http://127.0.0.1:$nginx_port/ravix/signer/IAmAlive" "$connections" "$threads" "$(nginx_workers)")"
row "nginx static" "${ng[@]}"
start_service
read -r -a alone <<<"$(measure "http://127.0.0.1:$loadport/ravix/signer/IAmAlive" "$connections" "$threads" "${pids[-1]}")"
row "IAmAlive" "${alone[@]}"
calls_nginx=$(count_syscalls "$(nginx_workers)" "$nginx_port" /ravix/signer/IAmAlive "$syscall_requests")
calls_alive=$(count_syscalls "${pids[-1]}" "$loadport" /ravix/signer/IAmAlive "$syscall_requests")
stop_service
start_service --half-sent "$halfsent" --slow "$slow"
read -r -a loaded <<<"$(measure "http://127.0.0.1:$loadport/ravix/signer/IAmAlive" "$connections" "$threads" "${pids[-1]}")"
row "IAmAlive, $halfsent half-sent + $slow slow" "${loaded[@]}"
read -r -a probe <<<"$(measure "http://127.0.0.1:$loadport/ravix/signer/IAmAlive" 1 1 "${pids[-1]}")"
row "  one prober (-c1)" "${probe[@]}"
stop_service
awk -v n="${ng[0]}" -v a="${alone[0]}" -v l="${loaded[2]}" -v p="${probe[2]}" 'BEGIN {
  printf "ratio to nginx: %.2fx (goal 0.2x); probe p99 under held load: %s ms at -c'"$connections"', %s ms at -c1 (goal < 20 ms)\n", a / n, l, p
}'

echo
echo "system calls per request (strace -c -f, $syscall_requests requests over 4 connections)"
echo "nginx static  $calls_nginx"
echo "IAmAlive      $calls_alive"
