#!/usr/bin/env bash
# A job over two hosts on this machine, in a global-cache mode (5 or 7, the
# first argument). Each host is a network namespace with its own address,
# host name (UTS namespace) and /dev/shm (a private tmpfs); one mpirun starts
# the controller and the GRCS on the first host and reaches the second
# through a launcher agent that enters its namespaces. Each host runs one
# LRCS and one worker; the global directory is one both see.
#
# Needs root and iproute2; says why and exits 77 (skipped) when namespaces
# cannot be made.
set -u
mode=${1:?mode}
bin=$(cd "${2:?directory of the executables}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/two-hosts.sh"
work=$(mktemp -d "/tmp/tessera-hosts-XXXXXX")
cleanup() {
  two_hosts_down
  rm -rf "$work"
}
trap cleanup EXIT
two_hosts_up "$work" || skip "$two_hosts_failure"

mkdir -p "$work/global" "$work/la" "$work/lb"
{
  echo "-host hosta tessera.exe -sharedRCmode $mode -LRCSdir $work/la -GRCSdir $work/global -tesseralog $work/la.log"
  echo "-host hosta $bin/MarblehearthWorker"
  echo "-host hostb tessera.exe -sharedRCmode $mode -LRCSdir $work/lb -GRCSdir $work/global -tesseralog $work/lb.log"
  echo "-host hostb $bin/MarblehearthWorker"
} > "$work/job.conf"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# The UDP sockets of each host (only the job's processes run there), as the
# job runs.
(while :; do
  nsenter -t "$pida" -n cat /proc/net/udp >> "$work/udpa"
  nsenter -t "$pidb" -n cat /proc/net/udp >> "$work/udpb"
  sleep 0.02
done) &
sampler=$!
timeout -k 5 180 "${two_hosts_mpirun[@]}" "${transport[@]}" \
  -n 1 "$bin/TesseraController" --config "$work/job.conf" --jobs 2 --render-ms 2 \
  : -n 1 "$bin/Tessera" -sharedRCmode "$mode" -GRCSdir "$work/global" > "$work/out" 2>&1
status=$?
kill $sampler
wait $sampler 2>/dev/null
cat "$work/out"

expect "mpirun exits 0" "[ $status -eq 0 ]"
expect "an LRCS on each host" "grep -q 'LRCS 1 on hosta started' $work/out && grep -q 'LRCS 2 on hostb started' $work/out"
expect "every raster made once in its job" "grep -q 'every raster was made once in its job: yes' $work/out"
expect "every byte verified" "[ \$(count ' 0 verification failures' $work/out) -eq 3 ]"
expect "nothing rendered alone" "[ \$(count ' 0 rendered alone after ABORT' $work/out) -eq 3 ]"
expect "rasters made on one host loaded into the other's shared memory" \
  "[ \$(cat $work/la.log $work/lb.log | grep -c 'Read cached raster from GRCS') -gt 0 ]"
expect "the global directory emptied at shutdown" "[ -z \"\$(ls -A $work/global)\" ]"
for h in a b; do
  pid=$pida; [ $h = b ] && pid=$pidb
  expect "host $h's /dev/shm empty" "[ -z \"\$(nsenter -t $pid -m ls -A /dev/shm)\" ]"
done
# /proc/net/udp: the local address in hex, its bytes in memory order.
expect "host a's servers rung from host b on 10.77.0.1 alone" "grep -q ' 01004D0A:[0-9A-F]* 00000000:0000 ' $work/udpa"
expect "host b's LRCS rung from host a on 10.77.0.2 alone" "grep -q ' 02004D0A:[0-9A-F]* 00000000:0000 ' $work/udpb"
expect "nothing listens on every address" "! grep -q ' 00000000:[0-9A-F]* 00000000:0000 ' $work/udpa $work/udpb"
echo "$((12 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
