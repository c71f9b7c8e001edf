#!/usr/bin/env bash
# The worker client library as its users get it: installed under a prefix of
# its own, and the example render worker built against that prefix alone.
#
#   installed_client_test.sh build SOURCE_DIR BUILD_DIR
#     installs into BUILD_DIR/installed-client/prefix, builds the example
#     with CMake (find_package) and with pkg-config, and the C example;
#   installed_client_test.sh job MODE BUILD_DIR [c]
#     runs a job of two example workers (c: of the C example) in sharing
#     mode MODE under the reference controller and checks its summary.
set -u
step=${1:?build or job}
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
fail() { echo "FAILED: $*"; exit 1; }

if [ "$step" = build ]; then
  src=$(cd "${2:?source directory}" && pwd)
  build=$(cd "${3:?build directory}" && pwd)
  work=$build/installed-client
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$work/prefix" > "$work/install.out" ||
    fail "cmake --install"
  # Nothing of the source tree is on the example's include path.
  cmake -S "$src/examples/render_worker" -B "$work/example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.out" 2>&1 ||
    { cat "$work/configure.out"; fail "configuring the example against the installed package"; }
  cmake --build "$work/example" || fail "building the example with find_package(TesseraClient)"
  [ -x "$work/example/MarblehearthExampleWorker" ] || fail "no example worker"
  export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
  flags=$(pkg-config --cflags --libs tessera-client) || fail "pkg-config tessera-client"
  g++ -std=c++17 "$src/examples/render_worker/render_worker.cc" -o "$work/pkg-config-worker" $flags ||
    fail "building the example with pkg-config"
  readelf -d "$work/pkg-config-worker" | grep -q 'NEEDED.*\[libtessera_client.so.1\]' ||
    fail "tessera-client did not link the shared library"
  flags=$(pkg-config --cflags --libs tessera-client-static) || fail "pkg-config tessera-client-static"
  g++ -std=c++17 "$src/examples/render_worker/render_worker.cc" -o "$work/static-worker" $flags ||
    fail "building the example with pkg-config's static library"
  ! readelf -d "$work/static-worker" | grep -q libtessera_client ||
    fail "tessera-client-static linked the shared library"
  # Each installed header compiles on its own, with nothing but the
  # package's flags: none needs another included before it, or a header
  # that is not installed.
  cflags=$(pkg-config --cflags tessera-client)
  headers=$(cd "$work/prefix/include/tessera" && find . -name '*.h' | sed 's|^\./||' | sort)
  [ -n "$headers" ] || fail "no headers installed"
  for header in $headers; do
    printf '#include "%s"\n' "$header" > "$work/alone.cc"
    g++ -std=c++17 -fsyntax-only $cflags "$work/alone.cc" ||
      fail "the installed $header does not compile on its own"
  done
  # The C interface: its header is C, and the C example builds with gcc
  # against the shared library, found at run time through its rpath.
  printf '#include "peers/worker_client/tessera_client.h"\n' > "$work/alone.c"
  gcc -std=c11 -Wall -Wextra -Werror -fsyntax-only $cflags "$work/alone.c" ||
    fail "the installed C header does not compile as C"
  gcc -std=c11 -Wall -Wextra -Werror "$src/examples/render_worker_c/render_worker.c" \
    -o "$work/MarblehearthCWorker" $(pkg-config --cflags --libs tessera-client) \
    -Wl,-rpath,"$work/prefix/lib" || fail "building the C example with pkg-config"
  gcc -std=c11 -Wall -Wextra -Werror "$src/examples/render_worker_c/render_worker.c" \
    -o "$work/static-c-worker" $(pkg-config --cflags --libs tessera-client-static) ||
    fail "building the C example with pkg-config's static library"
  # Nothing installed asks for Boost.
  ! grep -rqE 'Boost::|find_dependency\(Boost|#include <boost/' "$work/prefix/lib/cmake" \
    "$work/prefix/lib/pkgconfig" "$work/prefix/include" || fail "the installed package needs Boost"
  echo "ok: installed, every header compiles alone, nothing needs Boost, the example built with find_package and with pkg-config (shared and static), and the C example with gcc"
  exit 0
fi

[ "$step" = job ] || fail "unknown step $step"
mode=${2:?mode}
bin=$(cd "${3:?build directory}" && pwd)/bin
worker=$(cd "$3" && pwd)/installed-client/example/MarblehearthExampleWorker
# c: the C example instead.
[ "${4:-}" = c ] && worker=$(cd "$3" && pwd)/installed-client/MarblehearthCWorker
[ -x "$worker" ] || fail "the build step has not made $worker"
work=$(mktemp -d /tmp/tessera-client-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/local" "$work/global"
{
  [ "$mode" -ne 4 ] &&
    echo "-host localhost tessera.exe -sharedRCmode $mode -LRCSdir $work/local -GRCSdir $work/global"
  echo "$worker"
  echo "$worker"
} > "$work/job.conf"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
timeout -k 5 120 mpirun --oversubscribe "${transport[@]}" \
  -n 1 "$bin/TesseraController" --config "$work/job.conf" --jobs 2 --render-ms 2 \
  --grcs-dir "$work/global" \
  : -n 1 "$bin/Tessera" -sharedRCmode "$mode" -GRCSdir "$work/global" > "$work/out" 2>&1
status=$?
cat "$work/out"
count() { grep -c -- "$1" "$work/out"; }
[ $status -eq 0 ] || fail "mpirun exited with $status"
[ "$(count 'every raster was made once in its job: yes')" -eq 1 ] || fail "a raster was made twice"
[ "$(count ' 0 verification failures')" -eq 3 ] || fail "a raster read back was not as made"
[ "$(count ' 0 rendered alone after ABORT')" -eq 3 ] || fail "a worker was told ABORT"
# The workers start job 2 as soon as they have reported job 1, so job 2 may
# claim job 1's rasters before its JOBEND and find them all: only the first
# job must make rasters.
grep -q 'job 1: [0-9]* objects, [1-9][0-9]* rasters made' "$work/out" || fail "job 1 made no raster"
[ -z "$(ls -A "$work/local" "$work/global" | grep -v ':$' | grep .)" ] || fail "rasters left on disk"
[ -z "$(ls /dev/shm | grep -E '^(ex|cx)[0-9]*-')" ] || fail "segments left in /dev/shm"
echo "ok: the example worker ran a job in mode $mode"
