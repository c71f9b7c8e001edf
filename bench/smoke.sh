#!/usr/bin/env bash
# Every benchmark once, with few rounds: CI runs this so that none stops
# working unnoticed. It checks that each one finishes and prints its lines;
# it never judges a time.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
failed=0

# smoke NAME PATTERN COMMAND...: runs COMMAND; it must end with status 0 and
# print at least one line matching PATTERN.
smoke() {
  local name=$1 pattern=$2
  shift 2
  local out
  out=$(mktemp)
  if timeout 600 "$@" >"$out" 2>&1 && grep -qE "$pattern" "$out"; then
    echo "bench smoke: $name ok"
  else
    echo "bench smoke: $name FAILED"
    cat "$out"
    failed=1
  fi
  rm -f "$out"
}

# (benchmarks register here)
smoke acquire_latency '^bench: cached ACQUIRE through the LRCS' \
  env BENCH_ROUNDS=50 BENCH_IDLE_SECONDS=1 bash "$top/bench/run.sh"

exit $failed
