#!/usr/bin/env bash
# The chaos run: short jobs in every sharing mode, each with a worker killed
# at a random point, either through the reference controller's injected
# crash (--crash-worker, --crash-after: the worker stops between its
# commitment and its raster) or from outside with SIGKILL on the worker's
# process once the job is under way; with --servers, every other run kills
# a server instead, the LRCS or the GRCS, at a random point of the run.
# Every job runs under mpirun --enable-recovery. A run that lost a worker
# must
#   - end within the timeout (a hang fails, and what is left of the run is
#     killed: only processes that carry the run's mark);
#   - end in order: mpirun exits 0, the GRCS ends the run, the killed worker
#     was noticed and restarted;
#   - have every raster made once in its job (the workers' reports, and the
#     server log, which also shows what the killed worker made) and every
#     byte the workers read verified;
#   - leave nothing in /dev/shm (the run's own when root), the local
#     directory or the global directory.
# A run that lost a server must end in time too, with every job's pages
# done and every byte verified, the loss said and the controller's status
# 3 (or, killed after it had done its part at the end, none said and 0),
# and nothing left.
#
#   bash tests/e2e/chaos.sh [--runs N] [--seed S] [--bin DIR] [--keep DIR]
#                           [--timeout S] [--lock FILE] [--servers]
#
# Run r uses mode 1 + (r - 1) % 7, so every 7 runs cover every mode; the
# seed picks the rest (workers, the ids their LRCS knows them by, document,
# kill kind, worker, point). It
# prints a line per run and then runs, kills and survivals; a failed run's
# files stay in the keep directory (default /tmp/tessera-chaos-SEED).
# --lock FILE takes flock(1)'s lock on FILE for each run only, so that a
# long chaos run lets other jobs of the machine in between its runs.
# Exits 1 when any run failed.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=14
seed=1
bin=$here/../../build/bin
keep=
limit=180
lock=
servers=
while [ $# -gt 0 ]; do
  case $1 in
    --servers) servers=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --lock) lock=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--seed S] [--bin DIR] [--keep DIR] [--timeout S] [--lock FILE] [--servers]" >&2
       exit 2 ;;
  esac
done
bin=$(cd "$bin" && pwd)
keep=${keep:-/tmp/tessera-chaos-$seed}
mkdir -p "$keep"
. "$here/expect.sh"
. "$here/job_checks.sh"
RANDOM=$seed
# The GRCS spawns no more workers than its host has processors.
most=$(($(nproc) < 3 ? 2 : 3))

# between LOW HIGH: a number from LOW to HIGH.
between() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }

# made_twice LOG: keys the server log shows cached twice in one job.
made_twice() {
  awk '/: Cached\tXObjNum: / {
         match($0, /Job:-?[0-9]+/); job = substr($0, RSTART + 4, RLENGTH - 4)
         match($0, /KeyHash: .*/); key = substr($0, RSTART + 9)
         if (++made[job SUBSEP key] == 2) print "job " job " key " key
       }' "$1" 2>/dev/null
}

total_kills=0
server_kills=0
late_kills=0
injected=0
outside=0
survivals=0
failed_runs=0
missed=0
for run in $(seq 1 "$runs"); do
  mode=$((1 + (run - 1) % 7))
  workers=$(between 2 "$most")
  jobs=3
  pages=$(between 16 32)
  distinct=$(between 60 160)
  # Jobs long enough for a server's loss to fall in them: a raster is
  # rendered once (later jobs read it), so many different ones.
  if [ -n "$servers" ]; then
    pages=$(between 60 120)
    distinct=$(between 300 600)
  fi
  render=$(between 4 12)
  victim=$(between 0 $((workers - 1)))
  kind=injected
  [ $(((run + seed) % 2)) -eq 0 ] && kind=outside
  if [ -n "$servers" ] && [ $(((run + seed) % 4)) -ge 2 ]; then
    kind=lrcs
    { [ $(((run + seed) % 4)) -eq 3 ] || [ "$mode" -eq 4 ]; } && kind=grcs
  fi
  work=$(mktemp -d "/tmp/tessera-chaos-run-XXXXXX")
  mkdir "$work/local" "$work/global"
  global=()
  [ "$mode" -ge 4 ] && global=(-GRCSdir "$work/global")
  log=$work/lrcs.log
  [ "$mode" -eq 4 ] && log=$work/grcs.log
  {
    [ "$mode" -ne 4 ] &&
      echo "tessera.exe -sharedRCmode $mode -LRCSdir $work/local ${global[*]} -tesseralog $work/lrcs.log"
    for _ in $(seq "$workers"); do echo "$bin/MarblehearthWorker"; done
  } > "$work/job.conf"
  # The LRCS knows the workers by ids that the controller chooses: here
  # distinct, random, in no order, and never their positions.
  ids=$(for w in $(seq 0 $((workers - 1))); do echo $((w + 1 + 1000 * $(between 0 9))); done | shuf --random-source=<(yes "$run") | paste -sd,)
  controller=(--config "$work/job.conf" --jobs "$jobs" --pages "$pages" --distinct-objects "$distinct"
              --render-ms "$render" --seed "$run" --grcs-dir "$work/global" --worker-ids "$ids")
  what="mode $mode, $workers workers (ids $ids),"
  controller+=(--status-file "$work/controller_status")
  if [ "$kind" = injected ]; then
    after=$(between 2 60)
    controller+=(--crash-worker "$victim" --crash-after "$after")
    what="$what worker $victim to crash after $after requests"
  elif [ "$kind" = outside ]; then
    delay=$(between 0 300)  # the jobs of a run take about a second in all
    what="$what worker $victim killed from outside ${delay} ms into the job"
  else
    delay=$(between 0 800)
    what="$what the $(echo $kind | tr a-z A-Z) killed ${delay} ms into the job"
  fi

  failures=0
  passes=0
  if [ -n "$lock" ]; then
    exec 9>>"$lock"
    flock 9
  fi
  started=$(date +%s%N)
  run_job "$work" "$limit" --enable-recovery \
    -n 1 "$bin/TesseraController" "${controller[@]}" \
    : -n 1 "$bin/Tessera" -sharedRCmode "$mode" "${global[@]}" -tesseralog "$work/grcs.log" \
    > "$work/checks" 2>&1 &
  job=$!
  killed=
  if [ "$kind" = outside ]; then
    # Once the job is under way (a raster cached), wait the delay and kill.
    while kill -0 "$job" 2>/dev/null && [ "$(count ': Cached' "$log")" -eq 0 ]; do sleep 0.02; done
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    # The victim is the (victim+1)-th worker process of the run, by age.
    pids=($(for p in $(job_processes "$work" MarblehearthWorker); do
              echo "$(cut -d' ' -f22 "/proc/$p/stat" 2>/dev/null) $p"; done | sort -n | cut -d' ' -f2))
    if [ ${#pids[@]} -gt 0 ] && kill -0 "$job" 2>/dev/null; then
      pid=${pids[$((victim % ${#pids[@]}))]}
      kill -9 "$pid" 2>/dev/null && killed=$pid
    fi
  elif [ "$kind" = lrcs ] || [ "$kind" = grcs ]; then
    while kill -0 "$job" 2>/dev/null && [ "$(count ': Cached' "$log")" -eq 0 ]; do sleep 0.02; done
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    # An LRCS's command line names its directory; the GRCS's does not.
    for p in $(job_processes "$work" Tessera); do
      command=$({ tr '\0' ' ' < "/proc/$p/cmdline"; } 2>/dev/null) || continue
      if grep -q -- '-LRCSdir' <<< "$command"; then
        [ "$kind" = lrcs ] && pid=$p
      else
        [ "$kind" = grcs ] && pid=$p
      fi
    done
    if [ -n "${pid:-}" ] && kill -0 "$job" 2>/dev/null; then
      kill -9 "$pid" 2>/dev/null && killed=$pid
    fi
    pid=
  fi
  wait "$job"
  took=$((($(date +%s%N) - started) / 100000000))
  left=$(job_processes "$work" | tr '\n' ' ')
  for pid in $left; do kill -9 "$pid" 2>/dev/null; done
  [ -n "$lock" ] && exec 9>&-
  out=$work/out
  status=$(cat "$work/status" 2>/dev/null || echo none)

  if [ "$kind" = lrcs ] || [ "$kind" = grcs ]; then
    lost=$(grep -cE "TesseraController: (LRCS [0-9]+|the GRCS) \(process ${killed:-none}\)" "$out")
    ended_jobs=$(grep -cE 'TesseraController: job [0-9]+ ended$' "$out")
    {
      expect "ended within ${limit} s" "[ '$status' != 124 ] && [ '$status' != 137 ] && [ '$status' != none ]"
      expect "nothing of the run left running${left:+ (killed: $left)}" "[ -z '$left' ]"
      expect "mpirun exits 0" "[ '$status' = 0 ]"
      expect "the run ended, every job with it ($ended_jobs of $jobs)" \
        "grep -q 'TesseraController: run ended' $out && [ $ended_jobs -eq $jobs ]"
      expect "every byte verified" "[ \$(count ' 0 verification failures' $out) -eq $((jobs + 1)) ]"
      expect "the loss said once, and the status 3 with it (else 0)" \
        "[ $lost -le 1 ] && [ \"\$(cat $work/controller_status)\" = \$([ $lost -eq 1 ] && echo 3 || echo 0) ]"
      expect_no_crash "$out"
      expect_nothing_left "$work"
    } >> "$work/checks"
    kills=0
    [ -n "$killed" ] && kills=1
    [ -n "$killed" ] && [ "$lost" -eq 0 ] && what="$what, after it had done its part"
    [ "$kind" = lrcs ] && [ "$(count 'LRCS 1 restarted on' "$out")" -eq 1 ] && what="$what, restarted"
    [ "$kills" -gt 0 ] && server_kills=$((server_kills + 1))
  else
  {
    expect "ended within ${limit} s" "[ '$status' != 124 ] && [ '$status' != 137 ] && [ '$status' != none ]"
    expect "nothing of the run left running${left:+ (killed: $left)}" "[ -z '$left' ]"
    expect "mpirun exits 0" "[ '$status' = 0 ]"
    expect "the run ended" "grep -q 'TesseraController: run ended' $out"
    expect "the GRCS ended the run" "[ \$(count 'GRCS :: Terminating TIDE Mode' $out) -eq 1 ]"
    expect "every raster made once in its job (reports)" \
      "grep -q 'every raster was made once in its job: yes' $out"
    twice=$(made_twice "$log" | head -n 3 | tr '\n' ';')
    expect "every raster made once in its job (server log)${twice:+: $twice}" '[ -z "$twice" ]'
    expect "every byte verified" "[ \$(count ' 0 verification failures' $out) -eq $((jobs + 1)) ]"
    expect_no_crash "$out"
    expect_nothing_left "$work"
  } >> "$work/checks"
  # Which kill happened, as the controller saw it: during a job (the worker
  # is restarted), after the worker's last report (nothing is left for it
  # to do), or not at all (it died as the run ended).
  during=$(grep -cE 'TesseraController: worker [0-9]+ \(process [0-9]+\) (killed|ended) during job' "$out")
  late=$(count 'ended after its last report' "$out")
  restarts=$(count 'restarted in job' "$out")
  kills=$during
  if [ "$kind" = outside ] && [ -n "$killed" ]; then
    kills=1
    if [ "$during" -gt 0 ]; then
      what="$what, noticed during the job"
    elif [ "$late" -gt 0 ]; then
      what="$what, after its last report"
      late_kills=$((late_kills + 1))
    else
      what="$what, as the run ended"
    fi
    expect "the kill was seen once, and a kill during a job restarted the worker" \
      "[ $((during + late)) -le 1 ] && [ $restarts -eq $during ]" >> "$work/checks"
  elif [ "$kind" = injected ]; then
    expect "a crash at most, and a restart for it" "[ $during -le 1 ] && [ $restarts -eq $during ]" >> "$work/checks"
  fi
  fi
  if [ "$kills" -eq 0 ]; then
    missed=$((missed + 1))
  elif [ "$kind" = lrcs ] || [ "$kind" = grcs ]; then
    :
  elif [ "$kind" = injected ]; then
    injected=$((injected + 1))
  else
    outside=$((outside + 1))
  fi
  total_kills=$((total_kills + kills))

  if [ $failures -eq 0 ]; then
    [ "$kills" -gt 0 ] && survivals=$((survivals + 1))
    printf 'run %d: %s: %s (%d.%d s)\n' "$run" "$what" \
      "$([ "$kills" -gt 0 ] && echo survived || echo 'no kill happened; passed')" $((took / 10)) $((took % 10))
    rm -rf "$work"
  else
    failed_runs=$((failed_runs + 1))
    mv "$work" "$keep/run-$run"
    printf 'run %d: %s: FAILED (%d.%d s), kept in %s\n' "$run" "$what" $((took / 10)) $((took % 10)) \
    "$keep/run-$run"
    grep FAILED "$keep/run-$run/checks" | sed 's/^/    /'
  fi
done
echo "chaos: $runs runs (seed $seed), $total_kills kills ($injected injected, $outside from outside," \
     "$late_kills of them after the worker's last report, $server_kills of servers), $survivals survivals," \
     "$missed runs without a kill, $failed_runs failed"
[ "$failed_runs" -eq 0 ] && rmdir "$keep" 2>/dev/null
[ "$failed_runs" -eq 0 ]
