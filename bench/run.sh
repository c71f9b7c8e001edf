#!/usr/bin/env bash
# Measures, on this host: the processor time an idle GRCS and an idle LRCS
# use over some seconds, and the round trip of a cached ACQUIRE through an
# LRCS next to a raw MPI ping-pong. Extra arguments go to mpirun (for
# example: --mca pml ucx --mca pml_ucx_tls any --mca pml_ucx_devices any
# -x UCX_TLS=self,sm). BENCH_ROUNDS (default 5000) round trips per
# measurement, BENCH_IDLE_SECONDS (default 10) of idle time.
set -euo pipefail
rounds=${BENCH_ROUNDS:-5000}
idle=${BENCH_IDLE_SECONDS:-10}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$top/build/bin"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
work=$(mktemp -d /tmp/tessera-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/local"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "== idle servers, $idle s"
echo "tessera.exe -sharedRCmode 2 -LRCSdir $work/local" > "$work/idle.conf"
mpirun --oversubscribe "$@" -n 1 "$bin/TesseraController" --config "$work/idle.conf" \
  --job-seconds $((idle + 3)) : -n 1 "$bin/Tessera" -sharedRCmode 2 > "$work/idle.out" 2>&1 &
job=$!
sleep 2
grcs=$(pgrep -f "^$bin/Tessera -sharedRCmode 2\$" | head -1)
lrcs=$(pgrep -f "^$bin/Tessera -sharedRCmode 2 -LRCSdir" | head -1)
hz=$(getconf CLK_TCK)
g0=$(ticks "$grcs"); l0=$(ticks "$lrcs")
sleep "$idle"
g1=$(ticks "$grcs"); l1=$(ticks "$lrcs")
wait "$job"
awk -v g=$((g1 - g0)) -v l=$((l1 - l0)) -v hz="$hz" -v s="$idle" \
  'BEGIN { printf "bench: idle GRCS %.2f%% of a processor, idle LRCS %.2f%%\n", 100 * g / (s * hz), 100 * l / (s * hz) }'

echo "== round trips"
cat > "$work/latency.conf" <<CONF
tessera.exe -sharedRCmode 2 -LRCSdir $work/local
$bin/MarblehearthWorkerBench --rounds $rounds
$bin/MarblehearthWorkerBench --rounds $rounds
CONF
mpirun --oversubscribe "$@" -n 1 "$bin/TesseraController" --config "$work/latency.conf" \
  : -n 1 "$bin/Tessera" -sharedRCmode 2 2>&1 | grep '^bench:'
