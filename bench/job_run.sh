#!/usr/bin/env bash
# A whole job on this host: the reference controller, the GRCS, one LRCS and
# two reference workers, over a document of many distinct rasters, in each
# sharing mode asked for, with the soft limit of open files a default Linux
# login gives (1024; the hard limit stays as it is). For each mode it prints
# the rasters made per second, the slowest single answer a worker waited
# for, and whether every raster was made once; and, sampled from /proc while
# the job runs, the peak open descriptors and mappings of the LRCS and the
# GRCS, and the LRCS's resident memory per raster made (its growth over the
# job divided by the rasters).
#
#   bash bench/job_run.sh [--rasters N] [--modes "1 2 5"] [--soft-limit N] [--hard-limit N]
#                         [--bin DIR]
#   bash bench/job_run.sh --sizes print [--rasters N] [--modes "1 2 3 4 5 6 7"] [--bin DIR]
#
# --rasters N: distinct objects in the document (default 20000); the document
# places each about three times over (pages of 10 objects). --hard-limit
# lowers (or, as root, raises) the hard limit of open files as well.
#
# --sizes print: the rasters a press prints instead of the reference shapes
# (the reference worker's --raster-sizes print: log-normal around 1 MiB,
# 64 KiB to 64 MiB), --rasters distinct ones (default 300) each placed about
# four times, 2 workers; the modes with a global cache run again on two hosts
# made of network namespaces (root only, as the two-host tests make them),
# one LRCS and 2 workers on each. Per mode and hosts it prints a line and a
# row of one table: rasters made and read per second, GiB moved per second
# (made and read), the share of the workers' time spent in the cache
# (waiting for answers, storing, reading) against rendering (verifying every
# byte read is counted apart), the peak use of /dev/shm and of the cache
# directories, and the slowest answer.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rasters=20000
modes="1 2 5"
soft=1024
hard=
sizes=reference
rastersGiven=
modesGiven=
bin="$top/build/bin"
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --rasters) rasters=$2; rastersGiven=1; shift 2 ;;
    --modes) modes=$2; modesGiven=1; shift 2 ;;
    --soft-limit) soft=$2; shift 2 ;;
    --hard-limit) hard=$2; shift 2 ;;
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    *) echo "job_run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case $sizes in
  reference|print) ;;
  *) echo "job_run.sh: --sizes takes reference or print, not $sizes" >&2; exit 2 ;;
esac
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
work=$(mktemp -d /tmp/tessera-jobrun-XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$sizes" = print ]; then
  [ -n "$rastersGiven" ] || rasters=300
  [ -n "$modesGiven" ] || modes="1 2 3 4 5 6 7"
  . "$top/bench/print_sizes.sh"
  exit $?
fi
pages=$(( (rasters * 3 + 9) / 10 ))

# sample FILE: every 0.2 s until killed, the peak descriptors, mappings and
# resident kB of the job's servers (the LRCS is the one given -LRCSdir), and
# the LRCS's first resident size; kept in FILE as
# "lrcs_fds lrcs_maps lrcs_rss_first lrcs_rss_peak grcs_fds grcs_maps".
# Shell builtins only, once the servers are found: the sampler must not take
# the processor from the job it measures.
sample() {
  local file=$1 lf=0 lm=0 lr0=0 lr=0 gf=0 gm=0 lrcs= grcs= pid cmd fds maps rss key value rest
  trap 'echo "$lf $lm $lr0 $lr $gf $gm" > "$file"; exit 0' TERM
  while :; do
    if [ -z "$lrcs" ] || [ -z "$grcs" ]; then
      for pid in $(pgrep -f "^$bin/Tessera " || true); do
        cmd=$(tr '\0' ' ' < /proc/$pid/cmdline 2>/dev/null) || continue
        if [[ $cmd == *-LRCSdir* ]]; then lrcs=$pid; else grcs=$pid; fi
      done
    fi
    for pid in $lrcs $grcs; do
      fds=(/proc/$pid/fd/*)
      [ -e "${fds[0]}" ] || continue
      mapfile -t maps < /proc/$pid/maps 2>/dev/null || continue
      rss=0
      while read -r key value rest; do
        [ "$key" = VmRSS: ] && { rss=$value; break; }
      done < /proc/$pid/status 2>/dev/null
      if [ "$pid" = "$lrcs" ]; then
        [ "$lr0" -eq 0 ] && lr0=$rss
        [ ${#fds[@]} -gt "$lf" ] && lf=${#fds[@]}
        [ ${#maps[@]} -gt "$lm" ] && lm=${#maps[@]}
        [ "$rss" -gt "$lr" ] && lr=$rss
      else
        [ ${#fds[@]} -gt "$gf" ] && gf=${#fds[@]}
        [ ${#maps[@]} -gt "$gm" ] && gm=${#maps[@]}
      fi
    done
    echo "$lf $lm $lr0 $lr $gf $gm" > "$file"
    sleep 0.2 & wait $!
  done
}

[ -n "$hard" ] && ulimit -n "$hard"  # both limits: a soft limit above the new hard one would refuse it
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
  sample "$dir/peaks" &
  sampler=$!
  timeout -k 5 1800 mpirun --oversubscribe -n 1 "$bin/TesseraController" --config "$dir/job.conf" \
    --pages "$pages" --objects-per-page 10 --distinct-objects "$rasters" \
    : -n 1 "$bin/Tessera" -sharedRCmode "$mode" -GRCSdir "$dir/global/" > "$dir/out" 2>&1 || status=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  summary=$(grep 'TesseraController: job 1: [0-9]* objects' "$dir/out" || true)
  made=$(sed -n 's/.* objects, \([0-9]*\) rasters made.*/\1/p' <<<"$summary")
  alone=$(sed -n 's/.*, \([0-9]*\) rendered alone.*/\1/p' <<<"$summary")
  slowest=$(sed -n 's/.*slowest answer \([0-9.]*\) ms.*/\1/p' <<<"$summary")
  seconds=$(sed -n 's/TesseraController: job 1: the workers took \([0-9.]*\) s/\1/p' "$dir/out")
  once=$(sed -n 's/TesseraController: every raster was made once in its job: //p' "$dir/out")
  # Status 1 with the verdict NO is a job that ran: rasters were made
  # again outside the cache (open files, say), which the line reports.
  ran=no
  [ "$status" -eq 0 ] || { [ "$status" -eq 1 ] && [ "$once" = NO ]; } && ran=yes
  if [ "$ran" != yes ] || [ -z "$made" ] || [ -z "$seconds" ]; then
    echo "bench job: mode $mode FAILED (mpirun status $status)"
    tail -20 "$dir/out"
    exit 1
  fi
  read -r lf lm lr0 lr gf gm < "$dir/peaks" || { lf=0; lm=0; lr0=0; lr=0; gf=0; gm=0; }
  awk -v m="$mode" -v made="$made" -v s="$seconds" -v slow="$slowest" -v once="$once" \
      -v alone="$alone" 'BEGIN {
    printf "bench job: mode %s: %d rasters made in %.2f s, %.0f rasters per second; slowest answer %s ms; rendered alone %d; every raster was made once in its job: %s\n",
      m, made, s, made / s, slow, alone, once }'
  awk -v m="$mode" -v made="$made" -v lf="$lf" -v lm="$lm" -v lr0="$lr0" -v lr="$lr" -v gf="$gf" -v gm="$gm" 'BEGIN {
    printf "bench job: mode %s: LRCS peak %d descriptors, %d mappings, resident %.1f MiB (%.0f bytes more per raster made); GRCS peak %d descriptors, %d mappings\n",
      m, lf, lm, lr / 1024, (made > 0 ? (lr - lr0) * 1024 / made : 0), gf, gm }'
done
