#!/usr/bin/env bash
# The launcher's update run on a 100 MiB release: Pelorus serves a release archive holding a
# 100 MiB Orvane.Core (stored, executable) on loopback, and launcher_apply_bench times
# PerformUpdate over an installation whose current Orvane.Core is 100 MiB too: backup of the
# installed program (copy + fsync), download, size and SHA-256 checks, unpacking through a
# temporary file and a rename, version.json. Beside it, in the same run and against the same
# server, the shell floor: cp of the installed program, curl of the archive, sha256sum, cp of
# the archive into place (no fsync; the update run syncs its backup and records).
#
# usage: bench/launcher_apply_bench.sh [BUILD_DIR]     (default: build)
#   SIZE_MIB=100 RUNS=3 override the release size and the number of runs of each.
# Needs curl, sha256sum, python3 (zipfile) and built Pelorus and launcher_apply_bench targets.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
pelorus=$build/Pelorus
bench=$build/bench/launcher_apply_bench
size=${SIZE_MIB:-100}
runs=${RUNS:-3}

for tool in curl sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "launcher_apply_bench: $tool is not installed" >&2; exit 1; }
done
for bin in "$pelorus" "$bench"; do
  [ -x "$bin" ] || { echo "launcher_apply_bench: $bin not found; build it first" >&2; exit 1; }
done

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

key=$(sh tools/keygen/keygen.sh -output "$work/key" | sed -n 's/^ORVANE_MANIFEST_PUBLIC_KEY=//p')
mkdir -p "$work/releases" "$work/src"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/src/installed.bin"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/src/Orvane.Core"
python3 - "$work/src/Orvane.Core" "$work/releases/app.zip" <<'PY'
import sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED) as z:
    info = zipfile.ZipInfo("Orvane.Core", date_time=(2026, 5, 1, 9, 0, 0))
    info.external_attr = 0o100755 << 16
    info.create_system = 3
    with open(src, "rb") as f, z.open(info, "w", force_zip64=True) as w:
        while chunk := f.read(1 << 20):
            w.write(chunk)
PY
zip_size=$(stat -c %s "$work/releases/app.zip")
zip_hash=$(sha256sum "$work/releases/app.zip" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/releases/manifest.json" <<JSON
{
  "version": "2.0.0",
  "build": 200,
  "release_date": "2026-05-01T09:00:00+03:00",
  "min_launcher_version": "1.0.0",
  "rollout_percentage": 100,
  "files": {
    "app.zip": {"url": "http://127.0.0.1:$port/releases/app.zip", "sha256": "$zip_hash", "size": $zip_size}
  },
  "changelog": {},
  "config_schema_version": 0,
  "timestamp": 0,
  "nonce": "",
  "signature": ""
}
JSON
"$pelorus" -port "$port" -releases "$work/releases" -private-key "$work/key/private_key.pem" \
  2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

# A fresh installation at version 1.0.0 with the installed 100 MiB program.
install() {
  rm -rf "$work/app"
  mkdir -p "$work/app"
  cp "$work/src/installed.bin" "$work/app/Orvane.Core"
  chmod 0755 "$work/app/Orvane.Core"
  printf '{\n  "version": "1.0.0",\n  "build": 1\n}' >"$work/app/version.json"
  sync
}

now() { date +%s.%N; }

echo "release: app.zip of $((zip_size / 1024 / 1024)) MiB from Pelorus on 127.0.0.1:$port; $(nproc) cores; $runs runs each"
printf '%-36s %10s\n' "" "seconds"
for i in $(seq "$runs"); do
  install
  out=$("$bench" "$work/app" "http://127.0.0.1:$port/manifest" "$key")
  t=$(sed -n 's/^perform_update_seconds=//p' <<<"$out")
  rss=$(sed -n 's/^peak_rss_mib=//p' <<<"$out")
  cmp -s "$work/app/Orvane.Core" "$work/src/Orvane.Core" || { echo "update did not install the release" >&2; exit 1; }
  printf '%-36s %10s   (peak RSS %s MiB)\n' "PerformUpdate (run $i)" "$t" "$rss"

  install
  start=$(now)
  mkdir -p "$work/app/update/backup" "$work/app/update/pending"
  cp "$work/app/Orvane.Core" "$work/app/update/backup/Orvane.Core"
  curl -sS -o "$work/app/update/pending/app.zip" "http://127.0.0.1:$port/releases/app.zip"
  [ "$(sha256sum "$work/app/update/pending/app.zip" | cut -d' ' -f1)" = "$zip_hash" ]
  cp "$work/app/update/pending/app.zip" "$work/app/app.zip"
  end=$(now)
  printf '%-36s %10s\n' "curl + sha256sum + cp (run $i)" "$(awk "BEGIN { printf \"%.3f\", $end - $start }")"
done
