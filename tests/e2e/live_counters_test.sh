#!/usr/bin/env bash
# TesseraStat against running jobs.
#
#   live_counters_test.sh json MODE BIN_DIR
#     runs a job in sharing mode MODE (with worker ids the controller chose,
#     not table positions, for the LRCSs) while TesseraStat --watch --json follows it; its
#     last view, taken after the servers ended, must agree with what the
#     workers counted themselves (the controller's summary), name the
#     workers by the ids the servers know them by, say every server
#     ended, name every server's run by its GRCS and the job of its latest
#     request, and carry the schema version and a time stamp; a look once
#     the job is over finds no server.
#   live_counters_test.sh terminal BIN_DIR
#     runs TesseraStat --watch in a real terminal (tmux) of 80 columns beside
#     a job with more workers than fit (24 rows, fewer on a host with too few
#     processors for that many workers): through several refreshes no line
#     wraps, the header and the GRCS stay on screen, a line says how many
#     workers are not shown; a narrower terminal gets a narrower view; the
#     program ends with the job, its last view saying the servers ended.
#   live_counters_test.sh run BIN_DIR
#     two jobs on the host at once: --run with one job's GRCS shows that
#     job's servers alone, and --watch --run ends with that job while the
#     other runs on.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
case=${1:?json, terminal or run}
if [ "$case" = json ]; then
  mode=${2:?mode}
  bin=$(cd "${3:?bin directory}" && pwd)
else
  bin=$(cd "${2:?bin directory}" && pwd)
fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
work=$(mktemp -d /tmp/tessera-stat-XXXXXX)
job_pid=
stat_pid=
cleanup() {
  [ -n "$job_pid" ] && kill "$job_pid" 2> /dev/null
  [ -n "$stat_pid" ] && kill "$stat_pid" 2> /dev/null
  for pid in "${jobs_started[@]}"; do kill "$pid" 2> /dev/null; done
  [ "$case" = terminal ] && tmux kill-session -t "tessera-stat-$$" 2> /dev/null
  rm -rf "$work"
}
jobs_started=()
trap cleanup EXIT
mkdir -p "$work/lrcs1" "$work/lrcs2" "$work/global"

# job MODE JOBS: starts a job in the background, its output in $work/out.
job() {
  local m=$1
  {
    if [ $((m & 1)) -eq 1 ]; then
      # Shared memory is the host's: one LRCS per host.
      echo "-host localhost tessera.exe -sharedRCmode $m -LRCSdir $work/lrcs1 -GRCSdir $work/global"
      echo "$bin/MarblehearthWorker"
      echo "$bin/MarblehearthWorker"
    elif [ "$m" -ne 4 ]; then
      echo "-host localhost tessera.exe -sharedRCmode $m -LRCSdir $work/lrcs1 -GRCSdir $work/global"
      echo "$bin/MarblehearthWorker"
      echo "-host localhost tessera.exe -sharedRCmode $m -LRCSdir $work/lrcs2 -GRCSdir $work/global"
      echo "$bin/MarblehearthWorker"
    else
      echo "$bin/MarblehearthWorker"
      echo "$bin/MarblehearthWorker"
    fi
  } > "$work/job.conf"
  timeout -k 5 120 mpirun --oversubscribe "${transport[@]}" \
    -n 1 "$bin/TesseraController" --config "$work/job.conf" --jobs "$2" --render-ms 5 \
    --worker-ids 7,3 --first-job-id 0 --grcs-dir "$work/global" \
    : -n 1 "$bin/Tessera" -sharedRCmode "$m" -GRCSdir "$work/global" > "$work/out" 2>&1 &
  job_pid=$!
}

# disk_job NAME LRCSS WORKERS JOBS RENDER_MS: a job in mode 2 in $work/NAME,
# each of its LRCS lines followed by its share of the workers, started in
# the background (its pid in job_pid, its output in NAME/out).
disk_job() {
  local dir=$work/$1 k w
  mkdir -p "$dir"
  for k in $(seq 1 "$2"); do
    mkdir -p "$dir/lrcs$k"
    echo "-host localhost tessera.exe -sharedRCmode 2 -LRCSdir $dir/lrcs$k"
    for w in $(seq "$k" "$2" "$3"); do echo "$bin/MarblehearthWorker"; done
  done > "$dir/job.conf"
  timeout -k 5 120 mpirun --oversubscribe "${transport[@]}" \
    -n 1 "$bin/TesseraController" --config "$dir/job.conf" --jobs "$4" --render-ms "$5" \
    --distinct-objects 120 : -n 1 "$bin/Tessera" -sharedRCmode 2 > "$dir/out" 2>&1 &
  job_pid=$!
  jobs_started+=("$job_pid")
}

# grcs_of JOB_PID: the GRCS of the job that `timeout ... mpirun` (JOB_PID)
# runs, once it has started: the Tessera that mpirun started itself (the
# LRCSs it spawns later have server lines of their own).
grcs_of() {
  local mpirun pid
  for _ in $(seq 1 200); do
    mpirun=$(pgrep -P "$1" -x mpirun)
    pid=$(pgrep -P "${mpirun:-0}" -f -- "/Tessera -sharedRCmode 2\$" | head -1)
    [ -n "$pid" ] && { echo "$pid"; return; }
    sleep 0.05
  done
}

if [ "$case" = json ]; then
  timeout 120 "$bin/TesseraStat" --watch 0.1 --json > "$work/views" 2> "$work/stat.err" &
  stat_pid=$!
  # It is watching before the job starts.
  for _ in $(seq 1 100); do grep -q waiting "$work/stat.err" && break; sleep 0.05; done
  job "$mode" 3
  wait "$job_pid"
  status=$?
  job_pid=
  wait "$stat_pid"
  stat_status=$?
  stat_pid=
  grep -E 'summary: |every raster' "$work/out"
  expect "the job ran (status $status)" '[ $status -eq 0 ]'
  expect "TesseraStat ended with the servers (status $stat_status)" '[ $stat_status -eq 0 ]'
  expect "it showed several views while the job ran" '[ "$(wc -l < "$work/views")" -ge 2 ]'
  tail -1 "$work/views" > "$work/last.json"
  summary=$(grep -o 'summary: .*' "$work/out")
  python3 - "$work/last.json" "$mode" "$summary" <<'PY' || failures=$((failures + 1))
import json, re, sys
view = json.load(open(sys.argv[1]))
mode = int(sys.argv[2])
summary = sys.argv[3]
made, memory, disk = (int(n) for n in re.search(
    r"(\d+) rasters made .* (\d+) read from memory, (\d+) read from disk", summary).groups())
servers = view["servers"]
roles = sorted(s["role"] + str(s.get("lrcs", "")) for s in servers)
expected_roles = (["GRCS"] if mode == 4 else ["GRCS", "LRCS1"] if mode & 1
                  else ["GRCS", "LRCS1", "LRCS2"])
problems = []
if roles != expected_roles:
    problems.append(f"servers {roles}, expected {expected_roles}")
# The workers' own servers: the LRCSs, or the GRCS in mode 4.
own = [s for s in servers if (s["role"] == "GRCS") == (mode == 4)]
total = lambda key: sum(s["total"][key] for s in own)
hits = {tier: sum(s["total"]["hits"][tier] for s in own) for tier in ("memory", "local", "global")}
if total("made") != made:
    problems.append(f"made {total('made')}, the workers made {made}")
if sum(hits.values()) != memory + disk:
    problems.append(f"hits {hits}, the workers read {memory} from memory and {disk} from disk")
if hits["memory"] != memory:
    problems.append(f"memory hits {hits['memory']}, the workers read {memory} from shared memory")
if not mode & 1 and hits["memory"] != 0:
    problems.append("memory hits in a mode without shared memory")
if not mode & 4 and hits["global"] != 0:
    problems.append("global hits in a mode without the global cache")
ids = sorted(c["id"] for s in own for c in s["clients"])
expected_ids = [0, 1] if mode == 4 else [3, 7]  # the GRCS knows workers by position
if ids != expected_ids:
    problems.append(f"clients {ids}, expected the controller's ids {expected_ids}")
import datetime
if view.get("schema_version") != 2:
    problems.append(f"schema_version {view.get('schema_version')}, not 2")
try:
    stamp = datetime.datetime.strptime(view["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    late = (datetime.datetime.utcnow() - stamp).total_seconds()
    if not -5 < late < 120:
        problems.append(f"the time stamp {view['time']} is {late:.0f} s from now")
except (KeyError, ValueError) as e:
    problems.append(f"no UTC time stamp: {view.get('time')!r} ({e})")
grcs_pid = [s["pid"] for s in servers if s["role"] == "GRCS"]
for s in servers:
    name = f"{s['role']} {s.get('lrcs', '')}"
    run = s.get("run")
    if not grcs_pid or run is None or run["grcs_pid"] != grcs_pid[0] or not run["grcs_host"]:
        problems.append(f"{name}: run {run}, its GRCS is {grcs_pid}")
    for c in [s["total"]] + s["clients"]:
        if c.get("misses") != c["firsts"]:
            problems.append(f"{name}: misses {c.get('misses')}, firsts {c['firsts']}")
    if s["total"].get("per_second") is None:
        problems.append(f"{name}: no rates in a view after the first")
    if s in own and s.get("latest_request_job") != 2:
        problems.append(f"{name}: the latest request's job {s.get('latest_request_job')}, not 2")
for s in servers:
    if s["state"] != "ended":
        problems.append(f"{s['role']} {s.get('lrcs', '')} is {s['state']} in the last view")
    if s["total"]["parked_now"] != 0:
        problems.append(f"{s['role']} {s.get('lrcs', '')} still counts parked requests")
    if s["jobs_ended"] != 3 or s.get("last_job_ended") != 2:
        problems.append(f"{s['role']} {s.get('lrcs', '')} ended {s['jobs_ended']} jobs, "
                        f"the last {s.get('last_job_ended')}: not 3, the last id 2 (ids from 0)")
    if s["role"] == "GRCS" and mode in (5, 6, 7) and s["clients_are"] != "LRCS":
        problems.append("the GRCS of a global mode does not name its clients LRCSs")
    if s["role"] == "LRCS" and mode & 4:
        g = s["global_dir"]
        if g["fetches_in_flight"] or g["copies_in_flight"] or g["copies_done"] < s["total"]["made"]:
            problems.append(f"LRCS {s['lrcs']}: global cache counts {g} do not fit {s['total']['made']} made")
for p in problems:
    print("FAILED:", p)
if not problems:
    print(f"ok: the last view agrees with the workers: {made} made, hits {hits}, clients {ids}")
sys.exit(1 if problems else 0)
PY
  "$bin/TesseraStat" > "$work/after" 2>&1
  after=$?
  expect "after the job no server is shown (status $after, status 1 and a message)" \
    '[ $after -eq 1 ] && grep -q "no Tessera server of yours runs on this host" "$work/after"'
  expect "the segments went with their servers" '! ls /dev/shm | grep -q "^TesseraStats[0-9]"'
  echo "$passes passed, $failures failed"
  [ $failures -eq 0 ]
  exit
fi

if [ "$case" = run ]; then
  # Job b outlasts job a: a watch of a must end with a.
  disk_job b 1 1 6 40
  b_pid=$job_pid
  disk_job a 2 2 2 20
  a_pid=$job_pid
  grcs_a=$(grcs_of "$a_pid")
  grcs_b=$(grcs_of "$b_pid")
  expect "both jobs' GRCSs run (a: ${grcs_a:-none}, b: ${grcs_b:-none})" '[ -n "$grcs_a" ] && [ -n "$grcs_b" ]'
  timeout 120 "$bin/TesseraStat" --watch 0.1 --json --run "$grcs_a" > "$work/a.views" 2> "$work/a.err" &
  stat_pid=$!
  # Both jobs' servers serve: 2 GRCSs and 3 LRCSs.
  for _ in $(seq 1 300); do
    "$bin/TesseraStat" --json > "$work/all.json" 2> /dev/null
    [ "$(grep -o '"state":"serving"' "$work/all.json" | wc -l)" -eq 5 ] && break
    sleep 0.05
  done
  for run in a b; do
    [ $run = a ] && grcs=$grcs_a || grcs=$grcs_b
    "$bin/TesseraStat" --json --run "$grcs" > "$work/$run.json" 2> "$work/$run.err"
    "$bin/TesseraStat" --json --run "$grcs@$(hostname -s)" > "$work/$run-host.json" 2>&1
  done
  "$bin/TesseraStat" --json --run "$grcs_a@elsewhere" > "$work/elsewhere" 2>&1
  elsewhere=$?
  wait "$a_pid"
  a_status=$?
  # The watch of a ends with a's servers, b's running on.
  for _ in $(seq 1 100); do kill -0 "$stat_pid" 2> /dev/null || break; sleep 0.05; done
  kill -0 "$b_pid" 2> /dev/null
  b_running=$?
  wait "$stat_pid"
  stat_status=$?
  stat_pid=
  wait "$b_pid"
  b_status=$?
  expect "both jobs ran (status $a_status and $b_status)" '[ $a_status -eq 0 ] && [ $b_status -eq 0 ]'
  python3 - "$work" "$grcs_a" "$grcs_b" <<'PY' || failures=$((failures + 1))
import json, sys
work, grcs = sys.argv[1], {"a": int(sys.argv[2]), "b": int(sys.argv[3])}
expected = {"a": ["GRCS", "LRCS1", "LRCS2"], "b": ["GRCS", "LRCS1"]}
everything = json.load(open(f"{work}/all.json"))["servers"]
problems = []
if len(everything) != 5:
    problems.append(f"without --run {len(everything)} servers are shown, not both jobs' 5")
for run in ("a", "b"):
    for view in (f"{run}.json", f"{run}-host.json"):
        servers = json.load(open(f"{work}/{view}"))["servers"]
        roles = sorted(s["role"] + str(s.get("lrcs", "")) for s in servers)
        if roles != expected[run]:
            problems.append(f"{view}: servers {roles}, expected job {run}'s {expected[run]}")
        for s in servers:
            if s["run"] is None or s["run"]["grcs_pid"] != grcs[run]:
                problems.append(f"{view}: {s['role']} {s.get('lrcs', '')} is of run {s['run']}")
        if not any(s["role"] == "GRCS" and s["pid"] == grcs[run] for s in servers):
            problems.append(f"{view}: the GRCS {grcs[run]} is not shown")
views = [json.loads(line) for line in open(f"{work}/a.views")]
seen = {s["pid"] for v in views for s in v["servers"]}
pids_a = {s["pid"] for s in json.load(open(f"{work}/a.json"))["servers"]}
if len(views) < 2 or seen != pids_a:
    problems.append(f"the watch of job a showed {len(views)} views of servers {seen}, not a's {pids_a}")
for p in problems:
    print("FAILED:", p)
if not problems:
    print("ok: --run shows one job's servers: a's", sorted(pids_a))
sys.exit(1 if problems else 0)
PY
  expect "a run of another host shows nothing (status $elsewhere)" \
    '[ $elsewhere -eq 1 ] &&
     grep -q "no Tessera server of yours of run $grcs_a@elsewhere runs on this host" "$work/elsewhere"'
  expect "the watch of job a ended with it (status $stat_status) while job b ran on" \
    '[ $stat_status -eq 0 ] && [ $b_running -eq 0 ]'
  echo "$passes passed, $failures failed"
  [ $failures -eq 0 ]
  exit
fi

# In a terminal: tmux gives TesseraStat a real one, 80 columns wide, beside
# a job of 3 LRCSs with a worker for each processor (the most a job takes),
# up to 15: the header (2 lines) and the 4 servers (2 lines each) leave 14
# of the 24 rows, for the table's header and 15 workers, which do not fit.
# A host with fewer processors gets a pane short enough that its workers do
# not all fit either. The job lasts some 6 s, whatever their number.
command -v tmux > /dev/null || { echo "FAILED: tmux is not installed"; exit 1; }
workers=$(nproc)
[ "$workers" -gt 15 ] && workers=15
rows=$((workers + 10))
[ $rows -gt 24 ] && rows=24
echo "$workers workers, a pane of 80 by $rows"
session=tessera-stat-$$
tmux new-session -d -s "$session" -x 80 -y "$rows" \
  "'$bin/TesseraStat' --watch 0.25; echo WATCH ENDED \$?; sleep 60"
disk_job fit 3 "$workers" 3 $((17 * workers))
# Once every worker has asked (and so has a line to show), as the JSON
# tells: screens while the job runs, each joined where a line wrapped (-J),
# so that a line longer than the pane is one that wrapped.
for _ in $(seq 1 300); do
  asked=$("$bin/TesseraStat" --json 2> /dev/null | python3 -c '
import json, sys
print(sum(len(s["clients"]) for s in json.load(sys.stdin)["servers"] if s["clients_are"] == "worker"))' 2> /dev/null)
  [ "${asked:-0}" -ge "$workers" ] && break
  sleep 0.05
done
# And the view has them (a refresh later).
for _ in $(seq 1 30); do
  tmux capture-pane -p -t "$session" | grep -q "^TesseraStat .* $workers workers" && break
  sleep 0.1
done
screens=0
for _ in $(seq 1 30); do
  kill -0 "$job_pid" 2> /dev/null || break
  screens=$((screens + 1))
  tmux capture-pane -p -J -t "$session" > "$work/screen.$screens"
  views=$(md5sum "$work"/screen.* | cut -d" " -f1 | sort -u | wc -l)
  [ "$views" -ge 5 ] && break
  sleep 0.2
done
[ -f "$work/screen.$screens" ] && cat "$work/screen.$screens"
expect "${views:-0} views were seen on $screens screens (several refreshes)" '[ "${views:-0}" -ge 4 ]'
wide=$(cat "$work"/screen.* 2> /dev/null | awk 'length($0) > 80' | head -3)
expect "no line of any of them is longer than 80 columns (none wrapped)${wide:+: $wide}" \
  '[ $screens -gt 0 ] && [ -z "$wide" ]'
expect "every one has the GRCS on it, once, below the header" \
  '[ $screens -gt 0 ] && (for f in "$work"/screen.*; do
     [ "$(grep -c "^GRCS  *pid [0-9]*  *serving" "$f")" = 1 ] && head -1 "$f" | grep -q "^TesseraStat " || exit 1
   done)'
expect "every one says how many workers are not shown" \
  '[ $screens -gt 0 ] && (for f in "$work"/screen.*; do grep -q "^not shown: [0-9]* more workers" "$f" || exit 1; done)'
expect "the servers show requests and hits per second, and their job" \
  'grep -qE "^  req/s +[0-9.]+  hit/s +[0-9.]+  miss/s +[0-9.]+ .*job [0-9]+ (running|ended)" "$work/screen.$screens"'
# A narrower terminal: the next views fit it.
tmux resize-window -t "$session" -x 60 -y "$rows"
narrow=0
for _ in $(seq 1 50); do
  sleep 0.1
  running=$(kill -0 "$job_pid" 2> /dev/null && echo 1)
  tmux capture-pane -p -J -t "$session" > "$work/narrow"
  grep -q "^GRCS" "$work/narrow" && [ "$(awk 'length($0) > 60' "$work/narrow" | wc -l)" -eq 0 ] && { narrow=1; break; }
  [ -n "$running" ] || break
done
expect "a terminal narrowed to 60 columns gets a view of lines of 60 at most" '[ $narrow -eq 1 ]'
wait "$job_pid"
status=$?
job_pid=
expect "the job ran (status $status)" '[ $status -eq 0 ]'
for _ in $(seq 1 100); do
  tmux capture-pane -p -t "$session" > "$work/screen"
  grep -q "WATCH ENDED" "$work/screen" && break
  sleep 0.1
done
cat "$work/screen"
expect "TesseraStat ended with the job, status 0" 'grep -q "WATCH ENDED 0" "$work/screen"'
expect "its last view says the servers ended" \
  'grep -q "every server shown has ended" "$work/screen" && grep -q "^LRCS 3 *pid [0-9]* *ended" "$work/screen"'
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
