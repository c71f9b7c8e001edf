# The job bench at print sizes (bench/job_run.sh --sizes print); sourced by
# job_run.sh, which sets $top, $bin, $work, $rasters and $modes.
#
# One job per mode on this host, and one on two hosts for the modes with a
# global cache: the reference controller and workers given
# --raster-sizes print, $rasters distinct rasters each placed about four
# times (pages of 10 objects). The figures come from the controller's lines
# (the workers' counts, times and bytes) and from sampling /dev/shm and the
# cache directories while the job runs.

pages=$(( (rasters * 4 + 9) / 10 ))
worker="$bin/MarblehearthWorker --raster-sizes print"
transport=()
read -r -a transport < "$top/scripts/transport.args"
echo "bench job: print sizes: $rasters distinct rasters, $((pages * 10)) objects, 2 workers per LRCS"

# used_bytes DIR...: bytes the files under the directories take.
used_bytes() { du -sb "$@" 2>/dev/null | awk '{ sum += $1 } END { printf "%d\n", sum }'; }
# shm_bytes [PID]: bytes in use in /dev/shm (of the host PID's namespaces
# hold, when given).
shm_bytes() {
  if [ -n "${1:-}" ]; then
    nsenter -t "$1" -m df -B1 --output=used /dev/shm 2>/dev/null | tail -1
  else
    df -B1 --output=used /dev/shm | tail -1
  fi
}

# sample_use FILE DIRS HOSTS...: every 0.2 s until killed, the peak bytes
# in /dev/shm above what was there at the start (summed over the hosts:
# "-" this host, else a pid holding a host's namespaces) and under the
# directories (one string, blank-separated), as "shm disk" in FILE.
sample_use() {
  local file=$1 dirs=$2 h shm disk peakShm=0 peakDisk=0
  shift 2
  local hosts=("$@") base=()
  for h in "${hosts[@]}"; do base+=("$(shm_bytes "${h#-}")"); done
  trap 'echo "$peakShm $peakDisk" > "$file"; exit 0' TERM
  while :; do
    shm=0
    for i in "${!hosts[@]}"; do
      h=${hosts[$i]}
      shm=$((shm + $(shm_bytes "${h#-}") - base[i]))
    done
    # shellcheck disable=SC2086
    disk=$(used_bytes $dirs)
    [ "$shm" -gt "$peakShm" ] && peakShm=$shm
    [ "$disk" -gt "$peakDisk" ] && peakDisk=$disk
    echo "$peakShm $peakDisk" > "$file"
    sleep 0.2 & wait $!
  done
}

rows=()
# report MODE HOSTS OUT PEAKS STATUS: the line and the table's row of a job.
report() {
  local mode=$1 hosts=$2 out=$3 peaks=$4 status=$5
  local counts spent took once slowest made reads shm disk line
  counts=$(grep 'TesseraController: job 1: [0-9]* objects' "$out" || true)
  spent=$(grep 'TesseraController: job 1: the workers spent' "$out" || true)
  took=$(sed -n 's/TesseraController: job 1: the workers took \([0-9.]*\) s/\1/p' "$out")
  once=$(sed -n 's/TesseraController: every raster was made once in its job: //p' "$out")
  if [ "$status" -ne 0 ] || [ -z "$counts" ] || [ -z "$spent" ] || [ -z "$took" ]; then
    echo "bench job: print sizes, mode $mode, $hosts: FAILED (mpirun status $status)"
    tail -20 "$out"
    return 1
  fi
  made=$(sed -n 's/.* objects, \([0-9]*\) rasters made.*/\1/p' <<<"$counts")
  reads=$(awk -v t="$counts" 'BEGIN { n = split(t, w, " "); for (i = 1; i < n; ++i) if (w[i + 1] == "read") s += w[i]; print s }')
  slowest=$(sed -n 's/.*slowest answer \([0-9.]*\) ms.*/\1/p' <<<"$counts")
  read -r shm disk < "$peaks" || { shm=0; disk=0; }
  line=$(awk -v m="$mode" -v h="$hosts" -v made="$made" -v rd="$reads" -v took="$took" -v spent="$spent" \
      -v shm="$shm" -v disk="$disk" -v slow="$slowest" -v once="$once" 'BEGIN {
    n = split(spent, w, " ")
    for (i = 1; i + 2 <= n; ++i) {
      if (w[i + 1] == "s" && w[i + 2] == "rendering,") render = w[i]
      if (w[i + 1] == "s" && w[i + 2] == "storing,") store = w[i]
      if (w[i + 1] == "s" && w[i + 2] == "reading") reading = w[i]
      if (w[i + 1] == "s" && w[i + 2] == "verifying") verify = w[i]
      if (w[i + 1] == "s" && w[i + 2] == "waiting") waiting = w[i]
      if (w[i + 1] == "MiB" && w[i + 2] == "made,") mibMade = w[i]
      if (w[i + 1] == "MiB" && w[i + 2] == "read") mibRead = w[i]
    }
    cache = waiting + store + reading
    share = cache + render > 0 ? 100 * cache / (cache + render) : 0
    printf "%s|%s|%.0f|%.0f|%.2f|%.0f|%.3f|%.3f|%.3f|%.3f|%.3f|%.0f|%.0f|%s|%s|%.0f|%.0f\n", m, h,
      made / took, rd / took, (mibMade + mibRead) / 1024 / took, share, waiting, store, reading, render, verify,
      shm / 1048576, disk / 1048576, slow, once, (cache > 0 ? (made + rd) / cache : 0), made + rd
  }')
  IFS='|' read -r _ _ madeRate readRate gibs share waiting store reading render verify shmMiB diskMiB _ _ cacheRate _ <<<"$line"
  echo "bench job: print sizes, mode $mode, $hosts: $made rasters made and $reads read in $took s:" \
    "$madeRate made and $readRate read per second, $gibs GiB/s moved;" \
    "workers' time in the cache $share % (answers $waiting s, stores $store s, reads $reading s) against" \
    "rendering $render s (verifying $verify s apart), $cacheRate rasters made or read per second in the cache;" \
    "peak /dev/shm $shmMiB MiB, cache directories $diskMiB MiB; slowest answer $slowest ms;" \
    "every raster was made once in its job: $once"
  rows+=("$line")
}

# run_job MODE HOSTS CONF GRCS_DIR DIRS MPIRUN...: the job, sampled.
run_job() {
  local mode=$1 hosts=$2 conf=$3 global=$4 dirs=$5
  shift 5
  local out="$conf.out" status=0 sampler
  local holders=(-)
  [ "$hosts" = "two hosts" ] && holders=("-$pida" "-$pidb")
  sample_use "$conf.peaks" "$dirs" "${holders[@]}" &
  sampler=$!
  timeout -k 5 1800 "$@" -n 1 "$bin/TesseraController" --config "$conf" \
    --pages "$pages" --objects-per-page 10 --distinct-objects "$rasters" \
    : -n 1 "$bin/Tessera" -sharedRCmode "$mode" -GRCSdir "$global" > "$out" 2>&1 || status=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  report "$mode" "$hosts" "$out" "$conf.peaks" "$status"
}

failed=0
for mode in $modes; do
  dir="$work/print$mode"
  mkdir -p "$dir/local" "$dir/global"
  {
    # In mode 4 the workers use the GRCS alone.
    [ "$mode" -eq 4 ] || echo "tessera.exe -sharedRCmode $mode -LRCSdir $dir/local/ -GRCSdir $dir/global/"
    echo "$worker"
    echo "$worker"
  } > "$dir/job.conf"
  run_job "$mode" "one host" "$dir/job.conf" "$dir/global/" "$dir/local $dir/global" \
    mpirun --oversubscribe || failed=1
done

global_modes=$(for m in $modes; do [ "$m" -ge 5 ] && echo "$m"; done | tr '\n' ' ')
if [ -n "$global_modes" ]; then
  . "$top/scripts/two-hosts.sh"
  trap 'two_hosts_down; rm -rf "$work"' EXIT
  if two_hosts_up "$work"; then
    for mode in $global_modes; do
      dir="$work/hosts$mode"
      mkdir -p "$dir/la" "$dir/lb" "$dir/global"
      {
        echo "-host hosta tessera.exe -sharedRCmode $mode -LRCSdir $dir/la/ -GRCSdir $dir/global/"
        echo "-host hosta $worker"
        echo "-host hosta $worker"
        echo "-host hostb tessera.exe -sharedRCmode $mode -LRCSdir $dir/lb/ -GRCSdir $dir/global/"
        echo "-host hostb $worker"
        echo "-host hostb $worker"
      } > "$dir/job.conf"
      run_job "$mode" "two hosts" "$dir/job.conf" "$dir/global/" "$dir/la $dir/lb $dir/global" \
        "${two_hosts_mpirun[@]}" "${transport[@]}" || failed=1
    done
  else
    echo "bench job: print sizes, two hosts: skipped ($two_hosts_failure)"
  fi
fi

echo
echo "| mode | hosts | made/s | read/s | GiB/s | in the cache % | answers s | stores s | reads s | rendering s | verifying s | peak /dev/shm MiB | peak directories MiB | slowest answer ms | made once | made or read per s in the cache |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  IFS='|' read -r m h a b c d e f g r v s k w o x _ <<<"$row"
  echo "| $m | $h | $a | $b | $c | $d | $e | $f | $g | $r | $v | $s | $k | $w | $o | $x |"
done
exit $failed
