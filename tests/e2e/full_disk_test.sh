#!/usr/bin/env bash
# A full disk: the cache directories are small tmpfs mounts in a mount
# namespace of the job's own (with a /dev/shm of its own too), far too small
# for the document. The job must finish (what cannot be cached is rendered
# alone), every message about a file that could not be written must name
# the file and the error, and no half-written raster may be left where a
# later reader would take it: after a run that deletes, the directories are
# empty; with -noDel (mode 4) every kept raster is whole, the database file
# names only those (or, with no room for it, is not there and a message says
# so), and a second run on the same directory reads them back and verifies
# every byte.
#
#   bash tests/e2e/full_disk_test.sh MODE LOCAL_SIZE GLOBAL_SIZE BIN_DIR [nodel]
#
# e.g. bash tests/e2e/full_disk_test.sh 5 16k 256k build/bin. Needs root;
# says why and exits 77 (skipped) when the mounts cannot be made.
set -u
mode=${1:?mode 1 to 7}
local_size=${2:?size of the local directory}
global_size=${3:?size of the global directory}
bin=$(cd "${4:?directory of the executables}" && pwd)
nodel=${5:-}
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/expect.sh"
[ "$(id -u)" -eq 0 ] || skip "mounts need root"
command -v unshare >/dev/null || skip "unshare is needed"

work=$(mktemp -d "/tmp/tessera-fulldisk-XXXXXX")
trap '[ $failures -eq 0 ] && rm -rf "$work" || echo "kept: $work"' EXIT
mkdir "$work/local" "$work/global"
global=()
[ "$mode" -ge 4 ] && global=(-GRCSdir "$work/global")
keep=()
[ -n "$nodel" ] && keep=(-noDel)
{
  if [ "$mode" -ne 4 ]; then
    echo "tessera.exe -sharedRCmode $mode -LRCSdir $work/local ${global[*]} -tesseralog $work/lrcs.log"
  fi
  echo "$bin/MarblehearthWorker"
  echo "$bin/MarblehearthWorker"
} > "$work/job.conf"
runs=1
[ -n "$nodel" ] && runs=2

# Inside the namespace: the mounts, then each run, after which what the
# directories hold is listed into WORK/RUN.local and WORK/RUN.global (and
# the database file copied to WORK/RUN.db), as the tmpfs mounts go with the
# namespace.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
unshare --mount --propagation private sh -c '
  work=$1 local_size=$2 global_size=$3 runs=$4; shift 4
  mount -t tmpfs -o size=256m tmpfs /dev/shm &&
    mount -t tmpfs -o size=$local_size tmpfs "$work/local" &&
    mount -t tmpfs -o size=$global_size tmpfs "$work/global" || exit 77
  for run in $(seq "$runs"); do
    rm -f "$work/grcs.log" "$work/lrcs.log"
    "$@" > "$work/$run.out" 2>&1
    echo $? > "$work/$run.status"
    for d in local global; do ls -A "$work/$d" > "$work/$run.$d"; done
    cp "$work/global/ServerDatabase" "$work/$run.db" 2>/dev/null
    ls -A /dev/shm > "$work/$run.shm"
  done' sh "$work" "$local_size" "$global_size" "$runs" \
  timeout -k 5 180 mpirun --oversubscribe --mca btl_vader_backing_directory /tmp \
  -n 1 "$bin/TesseraController" --config "$work/job.conf" --jobs 2 --pages 24 \
  --distinct-objects 200 --grcs-dir "$work/global" \
  : -n 1 "$bin/Tessera" -sharedRCmode "$mode" "${global[@]}" "${keep[@]}" -tesseralog "$work/grcs.log"
[ $? -eq 77 ] || [ ! -s "$work/1.status" ] && skip "cannot mount a tmpfs here"

out=$work/1.out
grep -vE 'alive message|^  ' "$out" | tail -n 30
expect "mpirun's status follows the verdict" "verdict_status $out $(cat "$work/1.status")"
expect "the run ended" "grep -q 'TesseraController: run ended' $out"
expect "the GRCS ended in order" "[ \$(count 'GRCS :: Terminating TIDE Mode' $out) -eq 1 ]"
if [ "$mode" -ne 4 ]; then
  expect "the LRCS ended in order" "[ \$(count 'LRCS::1 :: Terminating TIDE Mode' $out) -eq 1 ]"
fi
expect "no raster made twice through the cache" "! grep -qE 'rasters made, [1-9][0-9]* of them more than once' $out"
# An object rendered alone is its raster made again, outside the cache: the
# verdict says so, and why.
if grep -qE 'summary: .* [1-9][0-9]* rendered alone after ABORT' "$out"; then
  expect "the verdict is NO, for a full disk" \
    "grep -q 'every raster was made once in its job: NO' $out && grep -qE 'objects rendered alone, outside the cache: .*: a full disk\)' $out"
else
  expect "every raster made once in its job" "grep -q 'every raster was made once in its job: yes' $out"
fi
expect "every byte verified" "[ \$(count ' 0 verification failures' $out) -eq 3 ]"
expect "the disk ran full" "grep -qE 'No space left on device|= 28\\b|Error 28\\b' $out"
if [ "$mode" -eq 2 ] || [ "$mode" -eq 4 ] || [ "$mode" -eq 6 ]; then
  # The workers write the rasters into the directory; in modes 5 and 7 it
  # only holds copies of what stays in shared memory.
  expect "what found no room was rendered alone" \
    "grep -qE 'summary: .* [1-9][0-9]* rendered alone after ABORT' $out"
fi
# A message about a file that could not be written (error 28) names the file
# itself or is followed, within a few lines (other processes' lines may come
# between), by the line that does.
unnamed=$(awk -v dir="$work/" '
  /(Error [Cc]ode = +|Error )28([^0-9]|$)|No space left on device/ {
    if (index($0, dir) == 0) { open[NR] = $0 }
  }
  index($0, dir) && /\(error 28\)|No space left on device/ {
    for (n in open) if (NR - n <= 4) { delete open[n]; break }
  }
  END { for (n in open) print open[n] }' "$out" | head -n 3)
expect "every message of the full disk names the file and the error${unnamed:+ (not: $unnamed)}" \
  '[ -z "$unnamed" ]'
expect "/dev/shm left empty" "! grep -qvE '^(sem\\.|vader|ucx|mpi|ompi|pmix|open_mpi)' $work/1.shm"
if [ -z "$nodel" ]; then
  for d in local global; do
    left=$(head -n 5 "$work/1.$d" | tr '\n' ' ')
    expect "$d directory left empty${left:+ (left: $left)}" '[ -z "$left" ]'
  done
else
  # Kept: whole pairs only, no file half written or in the making, and a
  # database file that names nothing else.
  files=$(grep -v '^ServerDatabase$' "$work/1.global")
  odd=$(for f in $files; do
          case $f in
            *_R) grep -qx "${f%_R}_M" "$work/1.global" || echo "$f" ;;
            *_M) grep -qx "${f%_M}_R" "$work/1.global" || echo "$f" ;;
            *) echo "$f" ;;
          esac
        done | head -n 5 | tr '\n' ' ')
  expect "only whole rasters kept${odd:+ (not: $odd)}" '[ -z "$odd" ]'
  listed=$(for k in $(cat "$work/1.db" 2>/dev/null); do
             grep -qx "${k}_R" "$work/1.global" && grep -qx "${k}_M" "$work/1.global" || echo "$k"
           done | head -n 3 | tr '\n' ' ')
  expect "the database file names only kept rasters${listed:+ (not: $listed)}" '[ -z "$listed" ]'
  second=$work/2.out
  if [ -e "$work/1.db" ]; then
    expect "the second run read the kept rasters back" \
      "[ ! -s $work/1.db ] || grep -qE 'summary: .* [1-9][0-9]* read from disk' $second"
  else
    # No room left for the file at all: the rasters stay, unlisted.
    expect "no database file, and a message that names it and the error" \
      "grep -q 'Tessera: the database file $work/global/ServerDatabase cannot be written: No space left on device (error 28)' $out"
  fi
  expect "the second run's status follows its verdict" "verdict_status $second $(cat "$work/2.status")"
  expect "every byte the second run read verified" "[ \$(count ' 0 verification failures' $second) -eq 3 ]"
fi
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
