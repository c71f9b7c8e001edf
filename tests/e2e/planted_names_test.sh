#!/usr/bin/env bash
# What another user can plant under the names a job opens, a row each: a
# FIFO (an open of it would wait for a writer for ever), a link to a file
# of ours, a directory, and a file of theirs. They are planted under the
# names of four rasters of the job's document (in /dev/shm in a memory
# mode, in the world-writable cache directory in a disk mode), and under
# the names of the servers' bell boards and live counters that the reclaim
# at every start opens. TesseraStat reads the counters during the job.
# Nothing may hang, nothing planted may be read, removed or replaced, and
# each plant may cost only its own raster (rendered alone).
#
#   bash tests/e2e/planted_names_test.sh MODE BIN_DIR
#
# Needs root (a /dev/shm of its own, and the other user's ids, nobody's).
set -u
mode=${1:?mode}
bin=$(cd "${2:?directory of the executables}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/expect.sh"
. "$here/job_checks.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v setpriv >/dev/null || skip "needs setpriv"
unshare --mount --propagation private true 2>/dev/null || skip "cannot make a mount namespace"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

work=$(mktemp -d "/tmp/tessera-planted-XXXXXX")
chmod 755 "$work"
trap '[ $failures -eq 0 ] && rm -rf "$work" || echo "kept: $work"' EXIT
mkdir -m 1777 "$work/local"
echo precious > "$work/precious"

# run NAME LOG: one job of the document; LOG names the LRCS's raster log.
run() {
  {
    echo "tessera.exe -sharedRCmode $mode -LRCSdir $work/local${2:+ -tesseralog $2}"
    echo "$bin/MarblehearthWorker"
    echo "$bin/MarblehearthWorker"
  } > "$work/$1.conf"
  timeout -k 5 120 mpirun --oversubscribe "${transport[@]}" \
    -n 1 "$bin/TesseraController" --config "$work/$1.conf" --jobs 2 --pages 16 \
    --distinct-objects 40 --render-ms 2 : -n 1 "$bin/Tessera" -sharedRCmode "$mode" > "$work/$1.out" 2>&1
  echo $? > "$work/$1.status"
}

# plant KIND PATH: as the other user.
plant() {
  case $1 in
    fifo) setpriv --reuid=65534 --regid=65534 --clear-groups mkfifo -m 666 "$2" ;;
    link) setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$work/precious" "$2" ;;
    directory) setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 777 "$2" ;;
    file) setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo theirs > "$1"' sh "$2" ;;
  esac
}

export -f run plant
export work bin mode transport_line="${transport[*]}"
unshare --mount --propagation private bash -c '
  mount -t tmpfs -o size=512m tmpfs /dev/shm || exit 1
  read -r -a transport <<< "$transport_line"
  export -n transport_line
  # The document'"'"'s keys, from a run with nothing planted.
  run learn "$work/learn.log"
  grep -o "KeyHash: R[0-9a-f]*" "$work/learn.log" | sort -u | head -n 4 | cut -d" " -f2 > "$work/keys"
  rm -f "$work/local/"*
  [ "$mode" -eq 2 ] && where=$work/local || where=/dev/shm
  kinds=(fifo link directory file)
  i=0
  while read -r key; do
    plant "${kinds[$i]}" "$where/${key}_R"
    echo "${kinds[$i]} $where/${key}_R" >> "$work/plants"
    i=$((i + 1))
  done < "$work/keys"
  plant fifo /dev/shm/TesseraBells1; echo "fifo /dev/shm/TesseraBells1" >> "$work/plants"
  plant fifo /dev/shm/TesseraStats1; echo "fifo /dev/shm/TesseraStats1" >> "$work/plants"
  plant link /dev/shm/TesseraStats2; echo "link /dev/shm/TesseraStats2" >> "$work/plants"
  plant file /dev/shm/TesseraBells3; echo "file /dev/shm/TesseraBells3" >> "$work/plants"
  while read -r kind path; do stat -c "%n %F %U %i" "$path"; done < "$work/plants" > "$work/before"
  # Waits for the servers, reads them through the job, ends with them.
  ( timeout 60 "$bin/TesseraStat" --json --watch 0.2 > "$work/stat.out" 2>&1; echo $? > "$work/stat.status" ) &
  run planted
  wait
  while read -r kind path; do stat -c "%n %F %U %i" "$path"; done < "$work/plants" > "$work/after"
  grep -l theirs $(awk "\$1 == \"file\" { print \$2 }" "$work/plants") > "$work/theirs" 2>/dev/null
  ls -A /dev/shm > "$work/shm_after"' 2>&1

out=$work/planted.out
grep -vE 'alive message|^  ' "$out" | tail -n 8
expect "the document has four keys to plant under" "[ \$(wc -l < $work/keys) -eq 4 ]"
expect "the run ended, in time" "grep -q 'TesseraController: run ended' $out && [ \$(cat $work/planted.status) -ne 124 ]"
expect "the status follows the verdict" "verdict_status $out \$(cat $work/planted.status)"
expect "every byte verified" "[ \$(count ' 0 verification failures' $out) -eq 3 ]"
expect "no process died of a signal" "! grep -qiE 'exited on signal|Segmentation fault|core dumped' $out"
expect "every plant is still there, the same file of the same kind and owner" "cmp -s $work/before $work/after"
expect "no file of theirs was written into" "[ \$(wc -l < $work/theirs) -eq 2 ]"
expect "the file a link leads to is untouched" "[ \"\$(cat $work/precious)\" = precious ]"
expect "TesseraStat read the servers and ended with them" \
  "[ -f $work/stat.status ] && [ \$(cat $work/stat.status) -eq 0 ] && grep -q '\"role\"' $work/stat.out"
# Only the planted rasters were rendered alone: no more objects than the
# requests for their keys in the run with nothing planted.
uses=$(grep -cE "KeyHash: ($(paste -sd'|' "$work/keys"))\$" "$work/learn.log")
alone=$(grep -o 'summary: .* \([0-9]*\) rendered alone after ABORT' "$out" | grep -o '[0-9]* rendered alone' | grep -o '^[0-9]*')
expect "only the planted rasters were rendered alone (${alone:-none} objects, ${uses} requests for their keys)" \
  "[ -n '$alone' ] && [ '$alone' -gt 0 ] && [ '$alone' -le '$uses' ]"
left=$(grep -vE '^(sem\.|vader|ucx|mpi|ompi|pmix|open_mpi)' "$work/shm_after" | grep -vxF -f <(awk '{ n = $2; sub(".*/", "", n); print n }' "$work/plants") | head -n 5 | tr '\n' ' ')
expect "nothing of the job left in /dev/shm${left:+ (left: $left)}" "[ -z '$left' ]"
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
