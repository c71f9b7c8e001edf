#!/usr/bin/env bash
# The latency table of the servers on this host, from one run:
#   - the round trip of a cached ACQUIRE through an LRCS, by a worker using
#     the client library and by one speaking plain MPI, at each pace (the
#     pause between requests: 0, 0.1, 1, 3, 10 ms), beside a raw MPI
#     ping-pong of the same record on the same transport and a Redis GET of
#     72 bytes over loopback (a Redis server of its own on a free port,
#     when redis-server is there or can be installed; stopped at the end);
#   - the processor time of an idle GRCS and an idle LRCS, and of a worker
#     parked on a raster another worker takes 2 s to make.
# Ratios in the table are of figures measured in this run.
#   bash bench/run.sh [mpirun options]
# Without options the transport is the README's (UCX over shared memory).
# BENCH_ROUNDS (default 2000) round trips per pace (a fifth at paces of 1 ms
# and more), BENCH_IDLE_SECONDS (default 10), BENCH_PARK_MS (default 2000).
set -euo pipefail
rounds=${BENCH_ROUNDS:-2000}
idle=${BENCH_IDLE_SECONDS:-10}
park=${BENCH_PARK_MS:-2000}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${BENCH_BIN:-$top/build/bin}  # another build's servers, for a comparison
transport=("$@")
[ ${#transport[@]} -gt 0 ] || read -r -a transport < "$top/scripts/transport.args"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
work=$(mktemp -d /tmp/tessera-bench-XXXXXX)
. "$top/bench/lib.sh"
cleanup() {
  stop_redis
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/local"
echo "transport: ${transport[*]}"

# Idle servers: measured once both have started and the job waits, in a
# mode of this host only and in a global mode, where the LRCS also listens
# to the GRCS.
idle_servers() {
  local mode=$1 global=()
  [ "$mode" -ge 4 ] && global=(-GRCSdir "$work/global")
  mkdir -p "$work/global"
  echo "tessera.exe -sharedRCmode $mode -LRCSdir $work/local ${global[*]}" > "$work/idle.conf"
  mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/TesseraController" --config "$work/idle.conf" \
    --job-seconds $((idle + 4)) : -n 1 "$bin/Tessera" -sharedRCmode "$mode" "${global[@]}" \
    > "$work/idle.out" 2>&1 &
  local job=$! shares
  shares=$(idle_shares "$work/idle.out" "^$bin/Tessera -sharedRCmode $mode( -GRCSdir [^ ]*)?\$" \
    "^$bin/Tessera -sharedRCmode $mode -LRCSdir" "$idle")
  wait "$job"
  printf 'bench: mode %d: idle GRCS %s %% of a processor, idle LRCS %s %%, over %d s\n' "$mode" $shares "$idle"
}
idle_servers 2
idle_servers 6

start_redis
port=$redis_port

worker="$bin/MarblehearthWorkerBench --rounds $rounds --park-ms $park --redis-port $port"
printf '%s\n' "tessera.exe -sharedRCmode 2 -LRCSdir $work/local" "$worker" "$worker" \
  > "$work/latency.conf"
mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/TesseraController" --config "$work/latency.conf" \
  : -n 1 "$bin/Tessera" -sharedRCmode 2 > "$work/latency.out" 2>&1
grep '^bench: parked' "$work/latency.out" || echo "bench: the parked worker printed nothing"
grep '^bench: .* failed' "$work/latency.out" || true

# One row per pace; medians and 99th percentiles in microseconds.
awk -F' [|] ' '
  /^bench: .* [|] pace / {
    what = substr($1, 8); pace = $2; sub(/^pace /, "", pace); sub(/ ms$/, "", pace)
    m = $3; sub(/^median /, "", m); sub(/ us$/, "", m)
    p = $4; sub(/^99th /, "", p); sub(/ us$/, "", p)
    med[what, pace] = m; p99[what, pace] = p
    if (!(pace in seen)) { seen[pace] = 1; paces[++n] = pace }
  }
  function cell(what, pace) { return ((what, pace) in med) ? med[what, pace] : "-" }
  function ratio(a, b) { return (a == "-" || b == "-" || b == 0) ? "-" : sprintf("%.2f", a / b) }
  END {
    lib = "cached ACQUIRE, client library"; mpi = "cached ACQUIRE, plain MPI"
    raw = "raw MPI ping-pong"; redis = "Redis GET"
    print "| pace ms | ACQUIRE, client library: median | 99th | plain MPI: median | raw ping-pong | Redis GET | library / raw | library / Redis | 99th / median |"
    print "|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      q = paces[i]; l = cell(lib, q)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", q, l, ((lib, q) in p99) ? p99[lib, q] : "-",
        cell(mpi, q), cell(raw, q), cell(redis, q), ratio(l, cell(raw, q)), ratio(l, cell(redis, q)),
        ratio(((lib, q) in p99) ? p99[lib, q] : "-", l)
    }
    # Every pace, with every column but Redis, or the run failed.
    complete = n == 5
    for (i = 1; i <= n; ++i) {
      if (cell(lib, paces[i]) == "-" || cell(mpi, paces[i]) == "-" || cell(raw, paces[i]) == "-") complete = 0
    }
    if (!complete) { print "bench: some round trips were not measured"; exit 1 }
  }' "$work/latency.out" || { cat "$work/latency.out"; exit 1; }
grep -q '^bench: parked worker |' "$work/latency.out"

# Many workers at once against one LRCS (BENCH_WORKERS, default 16), beside
# as many Redis clients: aggregate answers per second, median and 99th
# percentile of every round trip, answers lost. A job has at most as many
# workers as the GRCS's host has processors: on a smaller machine the job
# runs in a mount namespace whose /sys/devices/system/cpu/online lists as
# many (root only; the rows say "skipped" otherwise).
workers=${BENCH_WORKERS:-16}
mkdir -p "$work/many"
as_many_processors=()
if [ "$(getconf _NPROCESSORS_ONLN)" -lt "$workers" ]; then
  echo "0-$((workers - 1))" > "$work/online"
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private \
      mount --bind "$work/online" /sys/devices/system/cpu/online 2>/dev/null; then
    as_many_processors=(unshare --mount --propagation private sh -c
      'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"' "$work/online")
  else
    echo "bench: $workers workers: skipped (this host has $(getconf _NPROCESSORS_ONLN) processors, and only root can show the GRCS more)"
    workers=0
  fi
fi
if [ "$workers" -gt 0 ]; then
many="$bin/MarblehearthWorkerBench --scenario many --workers $workers --samples-dir $work/many --rounds $rounds --redis-port $port"
{
  echo "tessera.exe -sharedRCmode 2 -LRCSdir $work/local"
  for _ in $(seq "$workers"); do echo "$many"; done
} > "$work/many.conf"
"${as_many_processors[@]}" mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/TesseraController" \
  --config "$work/many.conf" : -n 1 "$bin/Tessera" -sharedRCmode 2 > "$work/many.out" 2>&1 ||
  { cat "$work/many.out"; exit 1; }
grep '^bench: .* failed' "$work/many.out" || true
python3 - "$work/many" "$workers" "$rounds" <<'PY' || { cat "$work/many.out"; exit 1; }
import glob, os, sys
where, workers, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = {}
for what, label in (("acquire", "cached ACQUIRE, client library"), ("redis", "Redis GET")):
    for pace in (0, 1):
        files = glob.glob(os.path.join(where, "%s-%d.*" % (what, pace)))
        if not files:
            continue
        starts, ends, samples = [], [], []
        for name in files:
            with open(name) as f:
                start, end = map(int, f.readline().split())
                starts.append(start); ends.append(end)
                samples += [float(line) for line in f if line.strip()]
        samples.sort()
        expected = workers * (max(10, rounds // 5) if pace else rounds)
        rate = len(samples) / ((max(ends) - min(starts)) / 1e9)
        rows[what, pace] = rate
        median, p99 = samples[len(samples) // 2], samples[len(samples) * 99 // 100]
        print("bench: %d workers, %s | pace %d ms | %.0f answers/s | median %.1f us | 99th %.1f us | %.2f | %d lost"
              % (workers, label, pace, rate, median, p99, p99 / median, expected - len(samples)))
for pace in (0, 1):
    if ("acquire", pace) in rows and ("redis", pace) in rows:
        print("bench: %d workers | pace %d ms | library / Redis answers per second %.2f"
              % (workers, pace, rows["acquire", pace] / rows["redis", pace]))
if ("acquire", 0) not in rows or ("acquire", 1) not in rows:
    print("bench: the many-workers round trips were not measured")
    sys.exit(1)
PY
fi

# Two hosts: forwarded requests from an LRCS beside the GRCS and from one on
# another host, and an idle GRCS whose LRCSs are all on other hosts.
bash "$top/bench/two_hosts.sh" "${transport[@]}"
