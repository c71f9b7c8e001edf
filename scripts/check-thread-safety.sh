#!/usr/bin/env bash
# Builds the servers, the client library, the peers, the tests and the
# benchmarks with Clang's thread-safety analysis as an error
# (-Wthread-safety -Werror) in build-tsa/: a field read or written without
# the mutex it is marked TS_GUARDED_BY, or a function called without the
# lock it TS_REQUIRES, fails the build (see platform/mutex.h). The usual GCC
# build stays the README's; this one only checks.
#   bash scripts/check-thread-safety.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-packages.sh" clang-16 cmake ninja-build openmpi-bin libopenmpi-dev \
  libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
build="$top/build-tsa"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" >/dev/null
start=$(date +%s)
cmake --build "$build"
echo "== thread-safety analysis: the whole tree builds clean with clang-16 ($(( $(date +%s) - start )) s)"
