#!/usr/bin/env bash
# Builds the layers below MPI for Windows on x86-64 with Debian's MinGW-w64
# cross compiler and runs their tests under wine64, in build-win/: the
# platform, the records, the settings and the raster server log, storage and
# the database's table, entries and files; their unit tests (GoogleTest from
# Debian's googletest sources, built for Windows), the raster table's
# benchmark (Google Benchmark from Debian's source package) and
# TesseraCacheFiles. The MPI layers need MS-MPI, which Debian has not (see
# the operator's guide, "Windows").
#   bash scripts/cross-windows.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TESSERA_WINDOWS_BUILD:-$top/build-win}"
start=$(date +%s)

bash "$top/scripts/install-packages.sh" g++-mingw-w64-x86-64-posix wine64 googletest cmake ninja-build

# Google Benchmark's sources, as Debian ships the package the Linux build
# uses: fetched through apt with a source list and state of this build's
# own (nothing of the system's apt setup changes), checked against Debian's
# signed index, and unpacked once.
benchmark_version=1.7.1
benchmark_source="$build/third_party/benchmark-$benchmark_version"
if [ ! -f "$benchmark_source/CMakeLists.txt" ]; then
  apt_dir="$build/third_party/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts" "$apt_dir/archives"
  cat >"$apt_dir/parts/debian-sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_options=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$apt_dir/parts"
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::archives=$apt_dir/archives"
               -o "APT::Sandbox::User=root")
  # Sources that cannot be fetched (no way to Debian's source archive) cost
  # the benchmark only, which is then said and left out.
  if ! { apt-get -qq "${apt_options[@]}" update &&
         (cd "$apt_dir/archives" && apt-get -qq "${apt_options[@]}" source --download-only "benchmark=$benchmark_version-1") &&
         tar -xzf "$apt_dir/archives/benchmark_$benchmark_version.orig.tar.gz" -C "$build/third_party"; }; then
    echo "cross-windows.sh: Google Benchmark $benchmark_version's sources could not be fetched from Debian;" \
         "the raster-table benchmark is not built for Windows" >&2
    benchmark_source=
  fi
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DTESSERA_GTEST_SOURCE=/usr/src/googletest -DTESSERA_BENCHMARK_SOURCE="$benchmark_source" >/dev/null
cmake --build "$build" -j 2
built=$(date +%s)

# wine in a prefix of this build's own, without a display (console
# programs need none) and without its debugging chatter; its server ends
# with the script.
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver64
trap '"$wineserver" -k 2>/dev/null || true' EXIT
wine=/usr/lib/wine/wine64
# The prefix is made on the first run, in a few seconds, longer than a
# test's listing may take: made first.
"$wine" wineboot --init >/dev/null 2>&1

(cd "$build" && ctest -j 2 --output-on-failure --timeout 300)

# The benchmark and the reader start and answer as Windows programs.
if [ -n "$benchmark_source" ]; then
  "$wine" "$build/bin/raster_table_bench.exe" --benchmark_filter='BM_Hit/1000$' --benchmark_min_time=0.01 2>/dev/null \
    | grep -q '^BM_Hit/1000 '
fi
"$wine" "$build/bin/TesseraCacheFiles.exe" --version | grep -q '^TesseraCacheFiles '

echo "== Windows build: the layers below MPI build and their tests pass under wine64" \
     "(build $(( built - start )) s, tests $(( $(date +%s) - built )) s)"
