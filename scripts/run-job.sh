#!/usr/bin/env bash
# Installs what is missing, builds, and runs a print job on this host: the
# reference controller, the GRCS, and the servers and workers of
# examples/local-job.conf, through two jobs of a document with repeated objects.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
cd "$top"
mkdir -p RCSTemp/lrcs1 RCSTemp/lrcs2
set -x
read -r -a transport < scripts/transport.args
mpirun --oversubscribe "${transport[@]}" \
  -n 1 build/bin/TesseraController --config examples/local-job.conf --jobs 2 --render-ms 2 \
  : -n 1 build/bin/Tessera -sharedRCmode 2 -tesseralog ./RCSTemp/grcs.log
