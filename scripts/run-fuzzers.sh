#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang-16 and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/), replays the
# inputs of every finding so far (fuzz/regressions/<target>/), then fuzzes
# each target for the given time from its seed corpus (fuzz/corpus/<target>/;
# what a run adds is kept in build-fuzz/corpus/<target>/, not in the tree).
# Fails when a target crashes, leaks, hangs or a regression input fails; a
# crashing input is kept in build-fuzz/crashes/<target>/. Prints one line per
# target: executions per second, coverage (libFuzzer's cov:) and features.
#   bash scripts/run-fuzzers.sh [seconds] [target...]   (default: 60, every target)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(command_line_fuzzer worker_configuration_fuzzer
                                     database_file_fuzzer raster_files_fuzzer dispatcher_fuzzer)

packages=(clang-16 libclang-rt-16-dev cmake ninja-build openmpi-bin libopenmpi-dev libboost-dev)
bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"

build="$top/build-fuzz"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$top/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Segments a fuzz target made are named TesseraFuzz<pid>...; those of a
# target that died are removed here, never anybody else's.
remove_dead_segments() {
  local f pid
  for f in /dev/shm/TesseraFuzz*; do
    [ -e "$f" ] || continue
    pid=${f#/dev/shm/TesseraFuzz}
    pid=${pid%%[!0-9]*}
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && rm -f "$f"
  done
  return 0
}

failed=()
for target in "${targets[@]}"; do
  bin="$build/fuzz/$target"
  [ -x "$bin" ] || { echo "no such fuzz target: $target" >&2; exit 2; }
  options=(-timeout=30 -close_fd_mask=3)
  [ "$target" = raster_files_fuzzer ] && options+=(-max_len=20000)
  # Open MPI, built without frame pointers, is named in a leak's stack (and
  # its own leaks suppressed) only with the slow unwinder.
  lsan="$LSAN_OPTIONS"
  case "$target" in
    worker_configuration_fuzzer|dispatcher_fuzzer) lsan="$lsan:fast_unwind_on_malloc=0" ;;
  esac
  regressions=("$top/fuzz/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! LSAN_OPTIONS="$lsan" "$bin" "${options[@]}" "${regressions[@]}" >"$build/$target.replay.log" 2>&1; then
      echo "== $target: a regression input fails again (see $build/$target.replay.log)" >&2
      failed+=("$target")
      remove_dead_segments
      continue
    fi
  fi
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  log="$build/$target.log"
  status=0
  started=$SECONDS
  LSAN_OPTIONS="$lsan" "$bin" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$top/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  remove_dead_segments
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  echo "== $target: ${runs:-?} runs in $((SECONDS - started)) s, ${speed:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}"
  if [ $status -ne 0 ]; then
    echo "== $target FAILED (exit $status); input kept in $crashes/, log in $log" >&2
    grep -A30 -m1 -E '^==[0-9]+==ERROR|runtime error|deadly signal|Timeout|out-of-memory' "$log" >&2 || tail -30 "$log" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
