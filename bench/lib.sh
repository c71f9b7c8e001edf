# Helpers of the bench scripts; sourced. Needs $work (a scratch directory)
# and $top (the tree).

# Processor time of every thread of a process so far, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d\n", sum }'; }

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
