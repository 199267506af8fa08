#!/usr/bin/env bash
# Signing files of 1, 64 and 256 MiB through the command-line smart-card signer (SoftHSM2, RSA
# 2048, level bes, no timestamp), against `openssl cms -sign` with the same key and file and
# against one SHA-256 pass over the file (the floor). Prints wall time and peak RSS of each.
#
#   bench/cli_sign_bench.sh [build-dir] [sizes in MiB...]
#
# Needs softhsm2, opensc (pkcs11-tool), openssl and GNU time (package "time": /usr/bin/time).
set -euo pipefail

build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 64 256)
program=$(realpath "$build/Orvane.Core")
module=/usr/lib/softhsm/libsofthsm2.so
pin=Bench#2468
for tool in /usr/bin/time softhsm2-util pkcs11-tool openssl sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Key, certificate and a SoftHSM2 token holding both.
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
  -subj "/C=TR/CN=Bench Signer/serialNumber=12345678901" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in key.pem -out key8.pem
openssl x509 -in cert.pem -outform DER -out cert.der
mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" >softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --pin "$pin" --so-pin 87654321 >/dev/null
softhsm2-util --import key8.pem --token bench --label signer --id 01 --pin "$pin" >/dev/null
pkcs11-tool --module "$module" --token-label bench --login --pin "$pin" \
  --write-object cert.der --type cert --id 01 --label signer >/dev/null

# The program finds its drivers in "drivers" beside its executable.
mkdir -p bin/drivers
cp "$program" bin/Orvane.Core
ln -s "$module" bin/drivers/akisp11.dll

# measure <label> <command...>: wall time and peak RSS from GNU time.
measure() {
  local label=$1
  shift
  /usr/bin/time -v -o time.txt "$@" >/dev/null 2>run.err || {
    echo "$label failed:" >&2
    cat run.err >&2
    exit 1
  }
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  printf '  %-28s wall %9s   peak RSS %8d KiB\n' "$label" "$wall" "$rss"
}

for mib in "${sizes[@]}"; do
  rm -f doc.bin doc.bin.p7s openssl.p7s
  head -c $((mib * 1024 * 1024)) /dev/urandom >doc.bin
  sha256sum doc.bin >/dev/null  # into the page cache for every contender
  echo "${mib} MiB:"
  measure "sha256sum" sha256sum doc.bin
  measure "openssl cms -sign" openssl cms -sign -binary -nodetach -cades -md sha256 \
    -signer cert.pem -inkey key.pem -outform DER -in doc.bin -out openssl.p7s
  measure "Orvane.Core (SoftHSM, bes)" bin/Orvane.Core akisp11.dll "$pin" doc.bin none p7s bes
  printf '  output sizes: Orvane.Core %d bytes, openssl %d bytes\n' \
    "$(stat -c %s doc.bin.p7s)" "$(stat -c %s openssl.p7s)"
done
