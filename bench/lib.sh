# Helpers of the bench scripts; sourced. Needs $work (a scratch directory)
# and $top (the tree).

# Processor time of every thread of a process so far, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d\n", sum }'; }

# idle_shares OUT GRCS_PATTERN LRCS_PATTERN SECONDS: once the job writing OUT
# has started its LRCS, the shares of a processor (in percent) that the GRCS
# and the LRCS, found by their `pgrep -f` patterns, use over SECONDS; prints
# the two on one line.
idle_shares() {
  local out=$1 seconds=$4 grcs lrcs g0 l0 g1 l1
  for _ in $(seq 100); do
    grep -qs "LOCAL RASTER SERVER 1 STARTED" "$out" && break
    sleep 0.1
  done
  sleep 1
  grcs=$(pgrep -f "$2" | head -1)
  lrcs=$(pgrep -f "$3" | head -1)
  g0=$(cpu_ns "$grcs"); l0=$(cpu_ns "$lrcs")
  sleep "$seconds"
  g1=$(cpu_ns "$grcs"); l1=$(cpu_ns "$lrcs")
  awk -v g=$((g1 - g0)) -v l=$((l1 - l0)) -v s="$seconds" \
    'BEGIN { printf "%.3f %.3f\n", 100 * g / (s * 1e9), 100 * l / (s * 1e9) }'
}

# A Redis server of our own, on loopback only, keeping nothing on disk: sets
# redis_port (0 when redis-server is missing and cannot be installed) and
# redis_pid; stop_redis ends it.
redis_port=0
redis_pid=
start_redis() {
  command -v redis-server >/dev/null || bash "$top/scripts/install-packages.sh" redis-server >/dev/null 2>&1 ||
    return 0
  redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    > "$work/redis.out" 2>&1 &
  redis_pid=$!
  for _ in $(seq 50); do
    (echo > "/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null && break
    sleep 0.1
  done
}
stop_redis() {
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  redis_pid=
}
