#!/usr/bin/env bash
# Load on the update server over loopback: wrk against /manifest (every reply signed afresh)
# and against /health of the same server in the same run, each for a bounded time, then the
# server is stopped with SIGTERM. Prints requests per second and the 99th-percentile latency.
#
# usage: bench/pelorus_load.sh [BUILD_DIR]     (default: build)
#   DURATION=10s THREADS=2 CONNECTIONS=32 override wrk's settings.
# Needs wrk (Debian package wrk) and a built Pelorus in BUILD_DIR.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/Pelorus
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}

command -v wrk >/dev/null || { echo "pelorus_load: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$bin" ] || { echo "pelorus_load: $bin not found; build the Pelorus target first" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin" -port "$port" -releases "$work/releases" -private-key "$work/private_key.pem" \
  2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

echo "Pelorus on 127.0.0.1:$port; wrk -t$threads -c$connections -d$duration, $(nproc) cores"
printf '%-10s %14s %12s %12s\n' path "requests/s" "p50" "p99"
for path in /health /manifest; do
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$port$path")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  printf '%-10s %14s %12s %12s\n' "$path" "$rps" "$p50" "$p99"
  [ -z "$errors" ] || echo "  $errors"
done

kill -TERM "$pid"
wait "$pid"
pid=
