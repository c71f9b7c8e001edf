# Two hosts on this machine, for the two-host tests and benchmarks; sourced.
# Each host is a network namespace with its own address (hosta 10.77.0.1,
# hostb 10.77.0.2 on one veth pair), host name (UTS namespace) and /dev/shm
# (a private tmpfs); a process per host holds its namespaces. mpirun started
# inside hosta reaches hostb through a launcher agent that enters its
# namespaces, as ssh would.
#
#   two_hosts_up WORK   makes them (WORK: an empty directory of the caller);
#                       returns 1 with the reason in $two_hosts_failure when
#                       they cannot be made here (needs root and iproute2)
#   "${two_hosts_mpirun[@]}" ARGS...   mpirun inside hosta, over the pair
#                       (TCP); the caller allows it to run as root
#   two_hosts_down      removes them (also at exit, from the caller's trap)
#   $pida $pidb         the processes holding each host's namespaces
two_hosts_tag=$$
two_hosts_holders=()
two_hosts_failure=
two_hosts_made=0

two_hosts_down() {
  local pid
  for pid in "${two_hosts_holders[@]}"; do kill "$pid" 2>/dev/null; done
  two_hosts_holders=()
  if [ $two_hosts_made -eq 1 ]; then
    ip netns del "tsA$two_hosts_tag" 2>/dev/null
    ip netns del "tsB$two_hosts_tag" 2>/dev/null
    two_hosts_made=0
  fi
}

two_hosts_up() {
  local work=$1 tag=$two_hosts_tag h ns
  local hostsA=tsA$tag hostsB=tsB$tag
  two_hosts_work=$work
  [ "$(id -u)" -eq 0 ] || { two_hosts_failure="network namespaces need root"; return 1; }
  command -v ip >/dev/null && command -v unshare >/dev/null && command -v nsenter >/dev/null ||
    { two_hosts_failure="ip, unshare and nsenter are needed"; return 1; }
  ip netns add "$hostsA" && ip netns add "$hostsB" ||
    { two_hosts_failure="cannot make network namespaces here"; return 1; }
  two_hosts_made=1
  ip link add "va$tag" type veth peer name "vb$tag" ||
    { two_hosts_failure="cannot make a veth pair here"; return 1; }
  ip link set "va$tag" netns "$hostsA"
  ip link set "vb$tag" netns "$hostsB"
  ip -n "$hostsA" addr add 10.77.0.1/24 dev "va$tag"
  ip -n "$hostsB" addr add 10.77.0.2/24 dev "vb$tag"
  for ns in "$hostsA" "$hostsB"; do ip -n "$ns" link set lo up; done
  ip -n "$hostsA" link set "va$tag" up
  ip -n "$hostsB" link set "vb$tag" up
  printf '127.0.0.1 localhost\n10.77.0.1 hosta\n10.77.0.2 hostb\n' > "$work/hosts"
  for h in a b; do
    ns=$hostsA; [ $h = b ] && ns=$hostsB
    ip netns exec "$ns" unshare --uts --mount --propagation private --fork sh -c \
      "hostname host$h && mount -t tmpfs tmpfs /dev/shm && mount --bind $work/hosts /etc/hosts &&
       echo \$\$ > $work/pid$h && exec sleep 100000" &
  done
  for h in a b; do
    for _ in $(seq 100); do [ -s "$work/pid$h" ] && break; sleep 0.05; done
    [ -s "$work/pid$h" ] || { two_hosts_failure="cannot make a host name and /dev/shm of its own here"; return 1; }
    two_hosts_holders+=("$(cat "$work/pid$h")")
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
  two_hosts_mpirun=(nsenter -t "$pida" -u -m -n mpirun --oversubscribe --host hosta:4,hostb:4
    --mca plm_rsh_agent "$work/agent" --mca oob_tcp_if_include 10.77.0.0/24
    --mca btl_tcp_if_include 10.77.0.0/24 --mca btl tcp,self)
}

