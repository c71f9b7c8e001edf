#!/usr/bin/env bash
# A live server under junk: one LRCS (in mode 4 the GRCS alone) serves a
# good reference worker rendering a document and, beside it, a hostile one
# (MarblehearthWorker --junk) that sends it random request records: every
# code, keys of every length with and without their terminator, any sizes,
# worker numbers and jobs, messages of the wrong size or on the wrong tag,
# and in shared-memory modes segments with random metadata. In modes 5 to 7
# the LRCS passes what it cannot settle on to the GRCS.
#
#   bash tests/e2e/junk_test.sh MODE RECORDS SEED BIN_DIR [JOBS [MIX]]
#
# e.g. bash tests/e2e/junk_test.sh 5 100000 7 build/bin 3. MIX
# fresh-acquires sends only ACQUIREs of new keys, as fast as they go, and
# leaves at the end without disconnecting: in modes 5 to 7 they pile up in
# the LRCS, which must still end in order when the controller, the GRCS and
# the hostile worker itself end before it has worked through them.
# Checks: the servers stay up and end in order (mpirun exits 0), the good
# worker's every raster is right and made once, and nothing is left in
# /dev/shm or the cache directories. As root the job gets a /dev/shm of its
# own (a mount namespace); otherwise it uses the machine's and compares
# before and after. A failed run's files stay for a look.
set -u
mode=${1:?mode 1 to 7}
records=${2:?records}
seed=${3:?seed}
bin=$(cd "${4:?directory of the executables}" && pwd)
jobs=${5:-2}
mix=${6:-all}
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/expect.sh"
. "$here/job_checks.sh"

work=$(mktemp -d "/tmp/tessera-junk-XXXXXX")
trap '[ $failures -eq 0 ] && rm -rf "$work" || echo "kept: $work"' EXIT
mkdir "$work/local" "$work/global"
global=()
[ "$mode" -ge 4 ] && global=(-GRCSdir "$work/global")
{
  if [ "$mode" -ne 4 ]; then
    echo "tessera.exe -sharedRCmode $mode -LRCSdir $work/local ${global[*]} -tesseralog $work/lrcs.log"
  fi
  echo "$bin/MarblehearthWorker"
  # Fresh ACQUIREs wait for the good worker to be done, and leave before
  # the server has answered them all.
  extra=
  [ "$mix" = fresh-acquires ] && extra="--junk-wait-ms 1000 --junk-leave"
  echo "$bin/MarblehearthWorker --junk $records --junk-seed $seed --junk-mix $mix $extra"
} > "$work/job.conf"

run_job "$work" 600 \
  -n 1 "$bin/TesseraController" --config "$work/job.conf" --jobs "$jobs" --pages 24 \
  --distinct-objects 200 --render-ms 2 --grcs-dir "$work/global" \
  : -n 1 "$bin/Tessera" -sharedRCmode "$mode" "${global[@]}" -tesseralog "$work/grcs.log"
out="$work/out"
tail -n 25 "$out"
grep -E 'junk records sent' "$out"

# A worker that leaves without disconnecting can hold its LRCS's disconnect
# for ever (Open MPI's waits for the worker's own): the LRCS then gives up
# after 20 s with a message and ends with status 1. That is the one other
# end allowed.
gave_up=0
[ "$mix" = fresh-acquires ] && gave_up=$(count 'ended without disconnecting from its LRCS' "$out")
expect "mpirun's status follows the verdict (or the LRCS gave up the worker that left)" \
  "verdict_status $out $(cat "$work/status") || [ $gave_up -eq 1 ]"
expect "the junk was sent" "grep -q 'MarblehearthWorker 1: $records junk records sent' $out"
expect "the GRCS ended in order" "[ \$(count 'GRCS :: Terminating TIDE Mode' $out) -eq 1 ]"
if [ "$mode" -ne 4 ]; then
  expect "the LRCS ended in order (or gave up the worker that left)" \
    "[ \$(count 'LRCS::1 :: Terminating TIDE Mode' $out) -eq 1 ] || [ $gave_up -eq 1 ]"
fi
expect "the run ended" "grep -q 'TesseraController: run ended' $out"
# Its commitments may all be refused (the junk's can hold the whole memory
# budget until their job ends): it then renders alone, which is no fault of
# the server's, but rasters made again all the same: the verdict says so.
expect "the good worker placed its objects" "grep -qE 'summary: .* workers: [1-9][0-9]* objects' $out"
expect "no raster made twice through the cache" "! grep -qE 'rasters made, [1-9][0-9]* of them more than once' $out"
if grep -qE 'summary: .* [1-9][0-9]* rendered alone after ABORT' "$out"; then
  expect "the verdict is NO, with the reason" \
    "grep -q 'every raster was made once in its job: NO' $out && grep -q 'objects rendered alone, outside the cache: ' $out"
else
  expect "every raster made once in its job" "grep -q 'every raster was made once in its job: yes' $out"
fi
expect "every byte verified" "[ \$(count ' 0 verification failures' $out) -eq $((jobs + 1)) ]"
expect_no_crash "$out"
expect_nothing_left "$work"
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
