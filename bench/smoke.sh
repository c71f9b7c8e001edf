#!/usr/bin/env bash
# Every benchmark once, with few rounds: CI runs this so that none stops
# working unnoticed. It checks that each one finishes and prints its lines;
# it never judges a time.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
failed=0

# smoke NAME PATTERN COMMAND...: runs COMMAND; it must end with status 0 and
# print at least one line matching PATTERN, and one matching each pattern
# in the array ALSO, if set (it is emptied for the next smoke).
ALSO=()
smoke() {
  local name=$1 pattern=$2
  shift 2
  local out ok=1
  out=$(mktemp)
  timeout 600 "$@" >"$out" 2>&1 || ok=0
  for p in "$pattern" "${ALSO[@]}"; do grep -qE "$p" "$out" || ok=0; done
  ALSO=()
  if [ $ok -eq 1 ]; then
    echo "bench smoke: $name ok"
  else
    echo "bench smoke: $name FAILED"
    cat "$out"
    failed=1
  fi
  rm -f "$out"
}

# (benchmarks register here)
ALSO=('^64 KiB +write +warm .* [0-9]+ +[0-9.]+$')
smoke storage_bench '^storage bench: hand-off' \
  "$top/build/bin/storage_bench" --rounds 1 --sizes 64K,1M
smoke "storage_bench beside a page-faulting process" '^64 KiB +hand-off' \
  "$top/build/bin/storage_bench" --rounds 1 --sizes 64K --fault-load
smoke "raster table" 'BM_JobEndWalk/1000 ' "$top/build/bin/raster_table_bench" \
  --benchmark_filter='/1000(/|$)' --benchmark_min_time=0.01
ALSO=('^bench job: mode 1: LRCS peak [0-9]+ descriptors')
smoke "whole job, modes 1 2 5" 'mode 5: .*every raster was made once in its job' \
  bash "$top/bench/job_run.sh" --rasters 200
ALSO=('^\| 1 \| one host \| [0-9]+ \|' '^\| 7 \| one host \|' '^(\| 7 \| two hosts \||bench job: print sizes, two hosts: skipped)')
smoke "whole job at print sizes, modes 1 to 7" 'print sizes, mode 4, one host: .*every raster was made once in its job: yes' \
  bash "$top/bench/job_run.sh" --sizes print --rasters 12
ALSO=('^bench: mode 2: idle GRCS' '^bench: mode 6: idle GRCS' '^bench: parked worker'
  '^bench: (16 workers, cached ACQUIRE, client library \| pace 1 ms .* 0 lost|16 workers: skipped)'
  '^bench: (two hosts, mode 6: idle GRCS|two hosts: skipped)'
  '^(\| 10 \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \|$|bench: two hosts: skipped)')
smoke "latency table" '^\| 10 \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \| ' \
  env BENCH_ROUNDS=50 BENCH_IDLE_SECONDS=1 BENCH_PARK_MS=200 bash "$top/bench/run.sh"

exit $failed
