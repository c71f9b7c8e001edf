#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server with a sample command
# line on this host.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
cd "$top"
mkdir -p RCSTemp
set -x
build/bin/Tessera -sharedRCmode 2 -LRCSdir ./RCSTemp -processorAffinityMask -1
