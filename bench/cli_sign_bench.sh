#!/usr/bin/env bash
# The command-line smart-card signer (SoftHSM2, RSA 2048, level bes, no timestamp, .p7s) over
# files of 1, 64, 256 MiB, 1 and 4 GiB, each size's contenders run one after another on the same
# file and key, REPEAT times:
#   - Orvane.Core, a new signature, then a parallel signature over the .p7s it wrote;
#   - `openssl cms -sign -stream` (indefinite-length BER) of the same file with the same key;
#   - the floor: `sha256sum` of the file, then `cp` of it (one hashing pass and one copy);
#   - with OLD_PROGRAM=<an Orvane.Core of another tree>, that program too, on files of at most
#     OLD_MAX_MIB (default 1024) MiB.
# Each run's wall time, peak anonymous memory (RssAnon sampled from /proc by peak_anon: the page
# cache is the kernel's) and peak resident set (ru_maxrss, as GNU time reports it) are printed,
# then each contender's best run and its ratios to the floor. The signatures are checked: with `openssl cms -verify -inform DER -cades` below 1.5 GiB
# (openssl reads no larger DER), with the project's own reader (p7s_check) at every size, the
# enveloped content compared with the file each time. The load of the machine is printed with
# every size. The files are removed after each size.
#
#   bench/cli_sign_bench.sh [build-dir] [sizes in MiB...]
#
# Needs softhsm2, opensc (pkcs11-tool), openssl, and free room of about five times the largest
# size in TMPDIR (default /tmp).
set -euo pipefail

build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 64 256 1024 4096)
repeat=${REPEAT:-3}
old_max=${OLD_MAX_MIB:-1024}
program=$(realpath "$build/Orvane.Core")
peak_anon=$(realpath "$build/bench/peak_anon")
p7s_check=$(realpath "$build/bench/p7s_check")
module=/usr/lib/softhsm/libsofthsm2.so
pin=Bench#2468
for tool in softhsm2-util pkcs11-tool openssl sha256sum "$peak_anon" "$p7s_check"; do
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
if [ -n "${OLD_PROGRAM:-}" ]; then
  mkdir -p old/drivers
  cp "$OLD_PROGRAM" old/Orvane.Core
  ln -s "$module" old/drivers/akisp11.dll
fi

# measure <label> <command...>: one run; prints its line and appends "<label>|<s>|<anon KiB>|<RSS
# KiB>" to runs.txt. A failed command ends the benchmark with its output.
measure() {
  local label=$1
  shift
  if ! "$peak_anon" report.txt "$@" >run.out 2>&1; then
    echo "$label failed:" >&2
    tail -5 run.out >&2
    exit 1
  fi
  local seconds kib rss
  seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' report.txt)
  kib=$(sed -n 's/.*peak_anon_kib=\([0-9]*\).*/\1/p' report.txt)
  rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' report.txt)
  printf '  %-34s %8.3f s   peak anon %8d KiB   peak RSS %8d KiB\n' "$label" "$seconds" "$kib" \
    "$rss"
  printf '%s|%s|%s|%s\n' "$label" "$seconds" "$kib" "$rss" >>runs.txt
}

# The best (shortest) run of a label, and the largest peaks (anonymous, resident) of its runs.
best() { awk -F'|' -v l="$1" '$1 == l { if (t == "" || $2 < t) t = $2; if ($3 > m) m = $3
                                        if ($4 > r) r = $4 }
                        END { printf "%s %d %d\n", t, m, r }' runs.txt; }

# openssl_verify <signature>: openssl's verdict, and the content it gives equal to the file.
openssl_verify() {
  openssl cms -verify -inform DER -cades -binary -CAfile cert.pem -purpose any -in "$1" \
    -out verified.bin 2>verify.err && cmp -s verified.bin doc.bin && rm -f verified.bin
}

for mib in "${sizes[@]}"; do
  rm -f doc.bin doc.bin.p7s doc.bin.p7s.p7s openssl.p7s copy.bin runs.txt
  head -c $((mib * 1024 * 1024)) /dev/urandom >doc.bin
  cat doc.bin >/dev/null  # into the page cache for every contender
  echo "${mib} MiB (load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores):"
  for run in $(seq "$repeat"); do
    measure "floor: sha256sum" sha256sum doc.bin
    measure "floor: cp" cp doc.bin copy.bin
    rm -f copy.bin
    measure "openssl cms -sign -stream" openssl cms -sign -stream -binary -nodetach -cades \
      -md sha256 -signer cert.pem -inkey key.pem -outform DER -in doc.bin -out openssl.p7s
    rm -f openssl.p7s
    measure "Orvane.Core" bin/Orvane.Core akisp11.dll "$pin" doc.bin none p7s bes
    measure "Orvane.Core parallel" bin/Orvane.Core akisp11.dll "$pin" doc.bin.p7s none p7s bes
    if [ -n "${OLD_PROGRAM:-}" ] && [ "$mib" -le "$old_max" ]; then
      mv doc.bin.p7s ours.p7s
      mv doc.bin.p7s.p7s ours.p7s.p7s
      measure "OLD_PROGRAM" old/Orvane.Core akisp11.dll "$pin" doc.bin none p7s bes
      if old/Orvane.Core akisp11.dll "$pin" doc.bin.p7s none p7s bes >old-parallel.out 2>&1; then
        echo "  OLD_PROGRAM parallel: signed"
      else
        echo "  OLD_PROGRAM parallel: $(grep -m1 ERROR old-parallel.out || tail -1 old-parallel.out)"
      fi
      rm -f doc.bin.p7s.p7s
      mv ours.p7s doc.bin.p7s
      mv ours.p7s.p7s doc.bin.p7s.p7s
    fi
  done
  printf '  output: %d bytes for a content of %d bytes\n' "$(stat -c %s doc.bin.p7s)" \
    "$(stat -c %s doc.bin)"

  read -r sha_t _ _ <<<"$(best "floor: sha256sum")"
  read -r cp_t _ _ <<<"$(best "floor: cp")"
  floor=$(awk -v a="$sha_t" -v b="$cp_t" 'BEGIN { printf "%.3f", a + b }')
  echo "  best runs (ratio to the floor, sha256sum + cp = ${floor} s):"
  for label in "openssl cms -sign -stream" "Orvane.Core" "Orvane.Core parallel" "OLD_PROGRAM"; do
    grep -q "^$label|" runs.txt || continue
    read -r t m r <<<"$(best "$label")"
    printf '    %-32s %8.3f s  x%5.2f   peak anon %.1f MiB   peak RSS %.1f MiB\n' "$label" "$t" \
      "$(awk -v a="$t" -v b="$floor" 'BEGIN { print a / b }')" \
      "$(awk -v m="$m" 'BEGIN { print m / 1024 }')" "$(awk -v r="$r" 'BEGIN { print r / 1024 }')"
  done

  for sig in doc.bin.p7s doc.bin.p7s.p7s; do
    if [ "$(stat -c %s $sig)" -lt $((1536 * 1024 * 1024)) ]; then
      if openssl_verify "$sig"; then
        echo "  $sig: openssl cms -verify -cades: verified, content equals the file"
      else
        echo "  $sig: openssl cms -verify -cades FAILED: $(tail -2 verify.err)"
        exit 1
      fi
    fi
    if "$p7s_check" "$sig" doc.bin >check.out; then
      echo "  $sig: p7s_check: $(grep -c verifies check.out) signer(s) verified, content equals the file"
    else
      echo "  $sig: p7s_check FAILED:"
      cat check.out
      exit 1
    fi
  done
  rm -f doc.bin doc.bin.p7s doc.bin.p7s.p7s verified.bin
done
