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
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null && command -v unshare >/dev/null && command -v nsenter >/dev/null ||
  skip "ip, unshare and nsenter are needed"

tag=$$
work=$(mktemp -d "/tmp/tessera-hosts-XXXXXX")
hostsA=tsA$tag
hostsB=tsB$tag
holders=()
cleanup() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
  ip netns del "$hostsA" 2>/dev/null
  ip netns del "$hostsB" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$hostsA" && ip netns add "$hostsB" || skip "cannot make network namespaces here"
ip link add "va$tag" type veth peer name "vb$tag" || skip "cannot make a veth pair here"
ip link set "va$tag" netns "$hostsA"
ip link set "vb$tag" netns "$hostsB"
ip -n "$hostsA" addr add 10.77.0.1/24 dev "va$tag"
ip -n "$hostsB" addr add 10.77.0.2/24 dev "vb$tag"
for ns in "$hostsA" "$hostsB"; do ip -n "$ns" link set lo up; done
ip -n "$hostsA" link set "va$tag" up
ip -n "$hostsB" link set "vb$tag" up
printf '127.0.0.1 localhost\n10.77.0.1 hosta\n10.77.0.2 hostb\n' > "$work/hosts"

# One process per host holds its namespaces; everything else enters them.
for h in a b; do
  ns=$hostsA; [ $h = b ] && ns=$hostsB
  ip netns exec "$ns" unshare --uts --mount --propagation private --fork sh -c \
    "hostname host$h && mount -t tmpfs tmpfs /dev/shm && mount --bind $work/hosts /etc/hosts &&
     echo \$\$ > $work/pid$h && exec sleep 100000" &
done
for h in a b; do
  for _ in $(seq 100); do [ -s "$work/pid$h" ] && break; sleep 0.05; done
  [ -s "$work/pid$h" ] || skip "cannot make a host name and /dev/shm of its own here"
  holders+=("$(cat "$work/pid$h")")
done
pida=$(cat "$work/pida")
pidb=$(cat "$work/pidb")

cat > "$work/agent" <<AGENT
#!/bin/sh
# Open MPI's launcher agent, as ssh would be: [options] host command...
while [ "\${1#-}" != "\$1" ]; do shift; done
host=\$1; shift
case "\$host" in hosta) pid=$pida ;; *) pid=$pidb ;; esac
exec nsenter -t "\$pid" -u -m -n /bin/sh -c "\$*"
AGENT
chmod +x "$work/agent"

mkdir -p "$work/global" "$work/la" "$work/lb"
{
  echo "-host hosta tessera.exe -sharedRCmode $mode -LRCSdir $work/la -GRCSdir $work/global -tesseralog $work/la.log"
  echo "-host hosta $bin/MarblehearthWorker"
  echo "-host hostb tessera.exe -sharedRCmode $mode -LRCSdir $work/lb -GRCSdir $work/global -tesseralog $work/lb.log"
  echo "-host hostb $bin/MarblehearthWorker"
} > "$work/job.conf"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
timeout -k 5 180 nsenter -t "$pida" -u -m -n mpirun --oversubscribe --host hosta:4,hostb:4 \
  --mca plm_rsh_agent "$work/agent" --mca oob_tcp_if_include 10.77.0.0/24 \
  --mca btl_tcp_if_include 10.77.0.0/24 --mca btl tcp,self "${transport[@]}" \
  -n 1 "$bin/TesseraController" --config "$work/job.conf" --jobs 2 --render-ms 2 \
  : -n 1 "$bin/Tessera" -sharedRCmode "$mode" -GRCSdir "$work/global" > "$work/out" 2>&1
status=$?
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
echo "$((9 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
