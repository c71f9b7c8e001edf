#!/usr/bin/env bash
# A whole job on this host: the reference controller, the GRCS, one LRCS and
# two reference workers, over a document of many distinct rasters, in each
# sharing mode asked for, with the soft limit of open files a default Linux
# login gives (1024; the hard limit stays as it is). For each mode it prints
# the rasters made per second, the slowest single answer a worker waited
# for, and whether every raster was made once.
#
#   bash bench/job_run.sh [--rasters N] [--modes "1 2 5"] [--soft-limit N] [--hard-limit N]
#                         [--bin DIR]
#
# --rasters N: distinct objects in the document (default 20000); the document
# places each about three times over (pages of 10 objects). --hard-limit
# lowers (or, as root, raises) the hard limit of open files as well.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rasters=20000
modes="1 2 5"
soft=1024
hard=
bin="$top/build/bin"
while [ $# -gt 0 ]; do
  case $1 in
    --rasters) rasters=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --soft-limit) soft=$2; shift 2 ;;
    --hard-limit) hard=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    *) echo "job_run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
work=$(mktemp -d /tmp/tessera-jobrun-XXXXXX)
trap 'rm -rf "$work"' EXIT
pages=$(( (rasters * 3 + 9) / 10 ))

[ -n "$hard" ] && ulimit -Hn "$hard"
ulimit -Sn "$soft"
echo "bench job: $rasters distinct rasters, $((pages * 10)) objects, 2 workers, open files: soft limit $(ulimit -Sn), hard limit $(ulimit -Hn)"

for mode in $modes; do
  dir="$work/mode$mode"
  mkdir -p "$dir/local" "$dir/global"
  {
    echo "tessera.exe -sharedRCmode $mode -LRCSdir $dir/local/ -GRCSdir $dir/global/"
    echo "$bin/MarblehearthWorker"
    echo "$bin/MarblehearthWorker"
  } > "$dir/job.conf"
  status=0
  timeout -k 5 1800 mpirun --oversubscribe -n 1 "$bin/TesseraController" --config "$dir/job.conf" \
    --pages "$pages" --objects-per-page 10 --distinct-objects "$rasters" \
    : -n 1 "$bin/Tessera" -sharedRCmode "$mode" -GRCSdir "$dir/global/" > "$dir/out" 2>&1 || status=$?
  summary=$(grep 'TesseraController: job 1: [0-9]* objects' "$dir/out" || true)
  made=$(sed -n 's/.* objects, \([0-9]*\) rasters made.*/\1/p' <<<"$summary")
  alone=$(sed -n 's/.*, \([0-9]*\) rendered alone.*/\1/p' <<<"$summary")
  slowest=$(sed -n 's/.*slowest answer \([0-9.]*\) ms.*/\1/p' <<<"$summary")
  seconds=$(sed -n 's/TesseraController: job 1: the workers took \([0-9.]*\) s/\1/p' "$dir/out")
  once=$(sed -n 's/TesseraController: every raster was made once in its job: //p' "$dir/out")
  refused=no
  grep -q 'open files are running out' "$dir/out" && refused=yes
  # Status 1 with the verdict NO is a job that ran: rasters were made
  # again outside the cache (open files, say), which the line reports.
  ran=no
  [ "$status" -eq 0 ] || { [ "$status" -eq 1 ] && [ "$once" = NO ]; } && ran=yes
  if [ "$ran" != yes ] || [ -z "$made" ] || [ -z "$seconds" ]; then
    echo "bench job: mode $mode FAILED (mpirun status $status)"
    tail -20 "$dir/out"
    exit 1
  fi
  awk -v m="$mode" -v made="$made" -v s="$seconds" -v slow="$slowest" -v once="$once" \
      -v alone="$alone" -v refused="$refused" 'BEGIN {
    printf "bench job: mode %s: %d rasters made in %.2f s, %.0f rasters per second; slowest answer %s ms; rendered alone %d; refused for want of open files: %s; every raster was made once in its job: %s\n",
      m, made, s, made / s, slow, alone, refused, once }'
done
