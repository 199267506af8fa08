#!/usr/bin/env bash
# Load on the local signing service over loopback, beside nginx serving a static file of the
# same size, in one run: wrk against nginx, then against the service's IAmAlive probe, alone
# and while HALF_SENT connections hold half-sent request heads and SLOW requests wait in a slow
# signing flow (bench/restapi_load.cpp). Prints requests per second, p50 and p99 latency, and
# the ratio to nginx.
#
# usage: bench/restapi_load.sh [BUILD_DIR]     (default: build)
#   DURATION=10s THREADS=2 CONNECTIONS=32 override wrk's settings; HALF_SENT=100 SLOW=100 the
#   held connections and requests.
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

bash scripts/install-deps.sh --bench
command -v wrk >/dev/null || { echo "restapi_load: wrk is not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "restapi_load: nginx is not installed" >&2; exit 1; }
[ -x "$loadbin" ] || { echo "restapi_load: $loadbin not found; build restapi_load first" >&2; exit 1; }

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
  echo "restapi_load: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# nginx as a production static server (a worker per core, sendfile, no access log), serving
# "OK" under the probe's path.
ngx=$work/nginx
mkdir -p "$ngx/html/ravix/signer" "$ngx/logs" "$ngx/tmp"
printf OK >"$ngx/html/ravix/signer/IAmAlive"
chmod -R a+rX "$work"
nginx_port=$(free_port)
cat >"$ngx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $ngx/logs/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 1024; }
http {
  default_type text/plain;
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
wait_port "$nginx_port"

# One wrk run: "requests/s p50 p99 errors" (latencies in milliseconds).
measure() {  # url connections threads
  local out rps p50 p99 errors
  out=$(wrk -t"$3" -c"$2" -d"$duration" --latency "$1")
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
  printf '%-34s %12s %10s %10s\n' "$name" "$rps" "$p50" "$p99"
  [ $# -eq 0 ] || echo "  $*"
}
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
printf '%-34s %12s %10s %10s\n' target "requests/s" "p50 ms" "p99 ms"
read -r -a ng <<<"$(measure "http://127.0.0.1:$nginx_port/ravix/signer/IAmAlive" "$connections" "$threads")"
row "nginx static" "${ng[@]}"
start_service
read -r -a alone <<<"$(measure "http://127.0.0.1:$loadport/ravix/signer/IAmAlive" "$connections" "$threads")"
row "IAmAlive" "${alone[@]}"
stop_service
start_service --half-sent "$halfsent" --slow "$slow"
read -r -a loaded <<<"$(measure "http://127.0.0.1:$loadport/ravix/signer/IAmAlive" "$connections" "$threads")"
row "IAmAlive, $halfsent half-sent + $slow slow" "${loaded[@]}"
read -r -a probe <<<"$(measure "http://127.0.0.1:$loadport/ravix/signer/IAmAlive" 1 1)"
row "  one prober (-c1)" "${probe[@]}"
stop_service
awk -v n="${ng[0]}" -v a="${alone[0]}" -v l="${loaded[2]}" -v p="${probe[2]}" 'BEGIN {
  printf "ratio to nginx: %.2fx (goal 0.2x); probe p99 under held load: %s ms at -c'"$connections"', %s ms at -c1 (goal < 20 ms)\n", a / n, l, p
}'
