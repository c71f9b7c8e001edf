#!/usr/bin/env bash
# A job in mode 1 on a /dev/shm of 1 MiB (a private tmpfs in a mount
# namespace of its own), far too small for the document: a worker whose
# raster finds no room is told ENOSPC when it creates the raster's segments,
# aborts it and renders it alone; nobody dies of SIGBUS, the job ends
# normally and /dev/shm is left empty.
#
# Needs root; says why and exits 77 (skipped) when the namespace cannot be
# made.
set -u
bin=$(cd "${1:?directory of the executables}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
[ "$(id -u)" -eq 0 ] || skip "a mount namespace needs root"
command -v unshare >/dev/null || skip "unshare is needed"

work=$(mktemp -d "/tmp/tessera-fullshm-XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  echo "tessera.exe -sharedRCmode 1 -tesseralog $work/lrcs.log"
  echo "$bin/MarblehearthWorker"
  echo "$bin/MarblehearthWorker"
} > "$work/job.conf"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# Open MPI keeps its own shared memory in /tmp here, out of the small tmpfs. The
# README's transport cannot run here: UCX cannot even start with a /dev/shm this
# small, so this job runs on Open MPI's default transport.
unshare --mount --propagation private sh -c "
  mount -t tmpfs -o size=1m tmpfs /dev/shm || exit 77
  timeout -k 5 180 mpirun --oversubscribe --mca btl_vader_backing_directory /tmp \
    -n 1 $bin/TesseraController --config $work/job.conf --jobs 2 --pages 40 \
    --distinct-objects 200 : -n 1 $bin/Tessera -sharedRCmode 1 > $work/out 2>&1
  echo \$? > $work/status
  ls -A /dev/shm > $work/left" || skip "cannot mount a /dev/shm of its own here"
status=$(cat "$work/status")
cat "$work/out"

expect "mpirun's status follows the verdict (what found no room was made again)" "[ $status -ne 0 ] && verdict_status $work/out $status"
expect "workers told ENOSPC at create" "[ \$(count 'No space left on device' $work/out) -gt 0 ]"
expect "no process killed by a signal" "! grep -qiE 'bus error|signal 7|SIGBUS|exited on signal' $work/out"
expect "some rasters cached all the same" "[ \$(count ': Cached' $work/lrcs.log) -gt 0 ]"
expect "no raster made twice through the cache" "! grep -qE 'rasters made, [1-9][0-9]* of them more than once' $work/out"
# What found no room was rendered alone, made again outside the cache: the
# verdict says so, and why.
expect "the verdict is NO, for a full /dev/shm" \
  "grep -q 'every raster was made once in its job: NO' $work/out && grep -qE 'objects rendered alone, outside the cache: .*: a full /dev/shm\)' $work/out"
expect "every byte verified" "[ \$(count ' 0 verification failures' $work/out) -eq 3 ]"
expect "/dev/shm left empty" "[ ! -s $work/left ]"
echo "$((8 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
