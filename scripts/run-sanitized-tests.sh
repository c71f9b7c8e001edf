#!/usr/bin/env bash
# The tests again, under sanitizers, each in a build directory of its own:
#   address   AddressSanitizer with UndefinedBehaviorSanitizer (and leak
#             checks): every test, the whole-job tests included, with the
#             servers and workers they start instrumented too
#   thread    ThreadSanitizer: the unit tests whose code runs threads (the
#             queue, the listener, the request loop, the database with its
#             transfer threads and job end, crash recovery)
# Open MPI itself is not instrumented; what it reports of its own code is
# suppressed in sanitizers/, and nothing of ours is.
#   bash scripts/run-sanitized-tests.sh [address|thread]...   (default: both)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"  # packages, and the plain build the benches use
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

for kind in "${kinds[@]}"; do
  case "$kind" in
    address)
      dir="$top/build-asan"
      flags="address,undefined"
      # Open MPI keeps what it allocates until the process ends; only its
      # own allocations are suppressed (see the file).
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
      export LSAN_OPTIONS="suppressions=$top/sanitizers/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
      tests=()
      ;;
    thread)
      dir="$top/build-tsan"
      flags="thread"
      export TSAN_OPTIONS="suppressions=$top/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
      tests=(-R '^(RequestQueueTest|ListenerTest|BellBoardTest|RequestLoopTest|CrashRecoveryTest|DatabaseTest|CacheDirTest|LogTest|GlobalTransferTest)\.')
      ;;
    *)
      echo "unknown sanitizer: $kind (address or thread)" >&2
      exit 2
      ;;
  esac
  echo "== $kind: building in $dir"
  start=$SECONDS
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_SANITIZE="$flags" >/dev/null
  cmake --build "$dir"
  echo "== $kind: built in $((SECONDS - start)) s; testing"
  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure "${tests[@]}"
  echo "== $kind: tested in $((SECONDS - start)) s"
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
done
