#!/usr/bin/env bash
# A job on a host shared with another user, who has planted what it could
# beforehand: a forged record of held segments naming a segment of ours, a
# segment under a dead maker's private name, fifos named like the database
# file, and look-alike unfinished raster files in the cache directories
# (world-writable here, so that the other user can write in them). The job
# must end in order with every raster made once, read nothing of the
# other user's and remove nothing that is not its own.
#
#   bash tests/e2e/shared_host_test.sh MODE BIN_DIR
#   bash tests/e2e/shared_host_test.sh two-jobs BIN_DIR
#
# two-jobs: two jobs of this user on the host at once, in mode 1, with the
# same document: both end in order, each with every raster made once or the
# reason why not. Needs root (a /dev/shm of its own, and the other user's
# ids, nobody's); skipped otherwise.
set -u
mode=${1:?mode, or two-jobs}
bin=$(cd "${2:?directory of the executables}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/expect.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v setpriv >/dev/null || skip "needs setpriv"
unshare --mount --propagation private true 2>/dev/null || skip "cannot make a mount namespace"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
other=(setpriv --reuid=65534 --regid=65534 --clear-groups)

work=$(mktemp -d "/tmp/tessera-shared-XXXXXX")
chmod 755 "$work"
trap '[ $failures -eq 0 ] && rm -rf "$work" || echo "kept: $work"' EXIT
host=$(hostname)

# job NAME MODE: one job, its files under $work/NAME; its output in NAME/out.
job() {
  local name=$1 mode=$2 dir=$work/$1
  mkdir -p "$dir/local" "$dir/global"
  chmod 1777 "$dir/local" "$dir/global"
  local global=()
  [ "$mode" -ge 4 ] && global=(-GRCSdir "$dir/global")
  {
    [ "$mode" -ne 4 ] && echo "tessera.exe -sharedRCmode $mode -LRCSdir $dir/local ${global[*]}"
    echo "$bin/MarblehearthWorker"
    echo "$bin/MarblehearthWorker"
  } > "$dir/job.conf"
  timeout -k 5 180 mpirun --oversubscribe --mca btl_vader_backing_directory /tmp \
    -n 1 "$bin/TesseraController" --config "$dir/job.conf" --jobs 2 --pages 24 \
    --distinct-objects 120 --render-ms 2 --grcs-dir "$dir/global" \
    : -n 1 "$bin/Tessera" -sharedRCmode "$mode" "${global[@]}" > "$dir/out" 2>&1
  echo $? > "$dir/status"
}

# plant DIR...: what the other user leaves in /dev/shm and the directories.
plant() {
  # A segment of ours that nobody holds, named in the other user's record.
  : > /dev/shm/tessera-test-ours
  chmod 600 /dev/shm/tessera-test-ours
  "${other[@]}" sh -c '
    mkdir -m 700 /dev/shm/tessera-held-forged-1 && printf "theirs" > /dev/shm/tessera-held-forged-1/tessera-test-ours
    : > /dev/shm/tessera-new-999999-1
    for dir in "$@"; do
      mkfifo "$dir/ServerDatabase"
      : > "$dir/.R0_R.new-'"$host"'-999999"
    done' sh "$@"
}

if [ "$mode" = two-jobs ]; then
  export -f job
  export work bin
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=512m tmpfs /dev/shm || exit 1
    job first 1 & job second 1 & wait' 2>&1
  for name in first second; do
    out=$work/$name/out
    tail -n 4 "$out"
    expect "$name: mpirun's status follows the verdict" "verdict_status $out \$(cat $work/$name/status)"
    expect "$name: the run ended" "grep -q 'TesseraController: run ended' $out"
    expect "$name: every byte verified" "[ \$(count ' 0 verification failures' $out) -eq 3 ]"
    expect "$name: no raster made twice through the cache" \
      "! grep -qE 'rasters made, [1-9][0-9]* of them more than once' $out"
    expect "$name: the host's other run was named" "grep -q 'a run of user root (server process [0-9]*) [a-z ]* rasters in shared memory' $work/first/out $work/second/out"
    expect "$name: made once, or the reason why not" \
      "grep -q 'every raster was made once in its job: yes' $out || { grep -q 'every raster was made once in its job: NO' $out && grep -q 'objects rendered alone, outside the cache: ' $out; }"
  done
else
  export -f job plant
  export work bin host
  export other_cmd="${other[*]}"
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=512m tmpfs /dev/shm || exit 1
    other=($other_cmd)
    mkdir -p "$work/j/local" "$work/j/global"
    chmod 1777 "$work/j/local" "$work/j/global"
    plant "$work/j/local" "$work/j/global"
    ls -lA /dev/shm "$work/j/local" "$work/j/global" > "$work/planted"
    job j '"$mode"'
    ls -A /dev/shm > "$work/shm_after"' 2>&1
  out=$work/j/out
  grep -vE 'alive message|^  ' "$out" | tail -n 12
  expect "mpirun exits 0" "[ \$(cat $work/j/status) -eq 0 ]"
  expect "the run ended" "grep -q 'TesseraController: run ended' $out"
  expect "every raster made once in its job" "grep -q 'every raster was made once in its job: yes' $out"
  expect "every byte verified" "[ \$(count ' 0 verification failures' $out) -eq 3 ]"
  expect "no process died of a signal" "! grep -qiE 'exited on signal|Segmentation fault|core dumped' $out"
  for name in tessera-test-ours tessera-held-forged-1 tessera-new-999999-1; do
    expect "/dev/shm still holds $name" "grep -qx '$name' $work/shm_after"
  done
  for dir in local global; do
    expect "$dir: the other user's fifo is still there" "[ -p $work/j/$dir/ServerDatabase ]"
    expect "$dir: the other user's look-alike file is still there" "[ -e '$work/j/$dir/.R0_R.new-$host-999999' ]"
  done
  left=$(grep -vE '^(sem\.|vader|ucx|mpi|ompi|pmix|open_mpi)|^tessera-test-ours$|^tessera-held-forged-1$|^tessera-new-999999-1$' "$work/shm_after" | head -n 5 | tr '\n' ' ')
  expect "nothing else left in /dev/shm${left:+ (left: $left)}" "[ -z '$left' ]"
fi
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
