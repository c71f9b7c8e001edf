#!/usr/bin/env bash
# The two-host rows of the latency table (bench/run.sh runs it): two hosts
# on this machine (network namespaces, as the two-host tests make them),
# mode 6, the GRCS on hosta.
#   - forwarded ACQUIREs (keys never seen, which an LRCS asks the GRCS
#     about) by a worker whose LRCS is beside the GRCS and by one whose LRCS
#     is on hostb, at each pace (BENCH_ROUNDS, as bench/run.sh);
#   - the processor share of an idle GRCS whose one LRCS is on hostb
#     (BENCH_IDLE_SECONDS).
# Prints "skipped" with the reason where the hosts cannot be made (not
# root, no namespaces).
#   bash bench/two_hosts.sh [mpirun options]   (default: the README's transport)
set -euo pipefail
rounds=${BENCH_ROUNDS:-2000}
idle=${BENCH_IDLE_SECONDS:-10}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${BENCH_BIN:-$top/build/bin}
transport=("$@")
[ ${#transport[@]} -gt 0 ] || read -r -a transport < "$top/scripts/transport.args"
work=$(mktemp -d /tmp/tessera-bench-hosts-XXXXXX)
. "$top/bench/lib.sh"
. "$top/scripts/two-hosts.sh"
cleanup() {
  two_hosts_down
  rm -rf "$work"
}
trap cleanup EXIT
if ! two_hosts_up "$work"; then
  echo "bench: two hosts: skipped ($two_hosts_failure)"
  exit 0
fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mkdir -p "$work/global" "$work/la" "$work/lb"
worker="$bin/MarblehearthWorkerBench --scenario forwarded --rounds $rounds"
{
  echo "-host hosta tessera.exe -sharedRCmode 6 -LRCSdir $work/la -GRCSdir $work/global"
  echo "-host hosta $worker"
  echo "-host hostb tessera.exe -sharedRCmode 6 -LRCSdir $work/lb -GRCSdir $work/global"
  echo "-host hostb $worker"
} > "$work/forwarded.conf"
timeout -k 5 600 "${two_hosts_mpirun[@]}" "${transport[@]}" -n 1 "$bin/TesseraController" --config "$work/forwarded.conf" \
  : -n 1 "$bin/Tessera" -sharedRCmode 6 -GRCSdir "$work/global" > "$work/forwarded.out" 2>&1 ||
  { cat "$work/forwarded.out"; exit 1; }
grep '^bench: .* failed' "$work/forwarded.out" || true
awk -F' [|] ' '
  /^bench: forwarded ACQUIRE, .* [|] pace / {
    what = substr($1, 8); pace = $2; sub(/^pace /, "", pace); sub(/ ms$/, "", pace)
    m = $3; sub(/^median /, "", m); sub(/ us$/, "", m)
    p = $4; sub(/^99th /, "", p); sub(/ us$/, "", p)
    med[what, pace] = m; p99[what, pace] = p
    if (!(pace in seen)) { seen[pace] = 1; paces[++n] = pace }
  }
  END {
    beside = "forwarded ACQUIRE, LRCS beside the GRCS"; other = "forwarded ACQUIRE, LRCS on another host"
    print "| pace ms | forwarded, LRCS beside the GRCS: median | 99th | LRCS on another host: median | 99th | other host / beside |"
    print "|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      q = paces[i]
      if (!((beside, q) in med) || !((other, q) in med)) { print "bench: some forwarded round trips were not measured"; exit 1 }
      printf "| %s | %s | %s | %s | %s | %.2f |\n", q, med[beside, q], p99[beside, q], med[other, q], p99[other, q],
        med[other, q] / med[beside, q]
    }
    if (n != 5) { print "bench: some forwarded round trips were not measured"; exit 1 }
  }' "$work/forwarded.out" || { cat "$work/forwarded.out"; exit 1; }

# The idle GRCS: its LRCS, and the controller's workers, are on hostb.
echo "-host hostb tessera.exe -sharedRCmode 6 -LRCSdir $work/lb -GRCSdir $work/global" > "$work/idle.conf"
"${two_hosts_mpirun[@]}" "${transport[@]}" -n 1 "$bin/TesseraController" --config "$work/idle.conf" --job-seconds $((idle + 4)) \
  : -n 1 "$bin/Tessera" -sharedRCmode 6 -GRCSdir "$work/global" > "$work/idle.out" 2>&1 &
job=$!
shares=$(idle_shares "$work/idle.out" "^$bin/Tessera -sharedRCmode 6 -GRCSdir $work/global\$" \
  "^$bin/Tessera -sharedRCmode 6 -LRCSdir $work/lb" "$idle")
wait "$job" || { cat "$work/idle.out"; exit 1; }
read -r grcsShare lrcsShare <<< "$shares"
echo "bench: two hosts, mode 6: idle GRCS whose LRCS is on another host $grcsShare % of a processor, that LRCS $lrcsShare %, over $idle s"
