#!/usr/bin/env bash
# Installs what the build needs (Debian 12), then configures and builds into
# build/. Sourced by run-job.sh and run-tests.sh; safe to run again.
set -euo pipefail

packages=(g++ cmake ninja-build openmpi-bin libopenmpi-dev libboost-dev
          libgtest-dev libgmock-dev libbenchmark-dev util-linux iproute2 procps
          pkgconf python3-matplotlib dpkg-dev file tmux lintian)

bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build"
