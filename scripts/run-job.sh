#!/usr/bin/env bash
# Installs what is missing, builds, and runs a print job on this host: the
# reference controller, the GRCS, and the servers and workers of
# examples/local-job.conf, through two jobs of a document with repeated objects.
# The job runs under mpirun --enable-recovery, so that it outlives a crashed
# worker or server; mpirun then ends with 0 whatever, so the script ends with
# the controller's own status (3: a server was lost), from its status file.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
cd "$top"
mkdir -p RCSTemp/lrcs1 RCSTemp/lrcs2
set -x
read -r -a transport < scripts/transport.args
status=$(mktemp)
trap 'rm -f "$status"' EXIT
mpirun --oversubscribe --enable-recovery "${transport[@]}" \
  -n 1 build/bin/TesseraController --config examples/local-job.conf --jobs 2 --render-ms 2 \
    --status-file "$status" \
  : -n 1 build/bin/Tessera -sharedRCmode 2 -tesseralog ./RCSTemp/grcs.log
{ set +x; } 2>/dev/null
ended=$(cat "$status" 2>/dev/null || true)
exit "${ended:-1}"
