#!/usr/bin/env bash
# Runs libFuzzer targets for a fixed time each, several at once (one per core): each over a
# scratch corpus seeded from fuzz/corpus/<name>, which stays untouched. A finding prints the
# end of its target's output and fails the run once every target has ended.
# Usage: scripts/fuzz-run.sh <tree> <seconds> <jobs> <target>...
set -uo pipefail
tree=$1 seconds=$2 jobs=$3
shift 3
cd "$(dirname "$0")/.."

one() {
  local tree=$1 seconds=$2 t=$3 scratch status=0 report
  scratch=$(mktemp -d)
  if "$tree/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "fuzz/corpus/$t" \
      > "$scratch.log" 2>&1; then
    report="fuzz: $t for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$scratch.log" | sed 's/.*: //') inputs"
  else
    status=1
    report="fuzz: $t FAILED:"$'\n'"$(tail -40 "$scratch.log")"
  fi
  rm -rf "$scratch" "$scratch.log"
  # One write per target, so the reports of targets running together never interleave.
  printf '%s\n' "$report"
  return $status
}
export -f one

printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'one "$@"' _ "$tree" "$seconds" {}
