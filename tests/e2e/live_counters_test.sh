#!/usr/bin/env bash
# TesseraStat against running jobs.
#
#   live_counters_test.sh json MODE BIN_DIR
#     runs a job in sharing mode MODE (with worker ids the controller chose,
#     not table positions, for the LRCSs) while TesseraStat --watch --json follows it; its
#     last view, taken after the servers ended, must agree with what the
#     workers counted themselves (the controller's summary), name the
#     workers by the ids the servers know them by, and say every server
#     ended; a look once the job is over finds no server.
#   live_counters_test.sh terminal BIN_DIR
#     runs TesseraStat --watch in a real terminal (tmux) beside a job: the
#     view is redrawn in place while the job runs, and the program ends
#     with the job.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
case=${1:?json or terminal}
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
  [ "$case" = terminal ] && tmux kill-session -t "tessera-stat-$$" 2> /dev/null
  rm -rf "$work"
}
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

# In a terminal: tmux gives TesseraStat a real one, 120 columns wide.
command -v tmux > /dev/null || { echo "FAILED: tmux is not installed"; exit 1; }
session=tessera-stat-$$
tmux new-session -d -s "$session" -x 120 -y 50 \
  "'$bin/TesseraStat' --watch 0.2; echo WATCH ENDED \$?; sleep 60"
job 2 4
seen_serving=0
for _ in $(seq 1 300); do
  tmux capture-pane -p -t "$session" > "$work/screen"
  if grep -q "LRCS 1 on .*: serving" "$work/screen" && grep -q "^ *worker  *ACQUIRE" "$work/screen"; then
    seen_serving=1
    cp "$work/screen" "$work/serving-screen"
    break
  fi
  sleep 0.1
done
expect "the view shows the servers serving, with the worker table" '[ $seen_serving -eq 1 ]'
[ -f "$work/serving-screen" ] && cat "$work/serving-screen"
expect "each view replaces the last (one GRCS header on the screen)" \
  '[ "$(grep -c "^GRCS on " "$work/serving-screen" 2> /dev/null)" = 1 ]'
wait "$job_pid"
status=$?
job_pid=
expect "the job ran (status $status)" '[ $status -eq 0 ]'
ended=0
for _ in $(seq 1 100); do
  tmux capture-pane -p -t "$session" > "$work/screen"
  grep -q "WATCH ENDED" "$work/screen" && { ended=1; break; }
  sleep 0.1
done
cat "$work/screen"
expect "TesseraStat ended with the job, status 0" 'grep -q "WATCH ENDED 0" "$work/screen"'
expect "its last view says the servers ended" \
  'grep -q "every server shown has ended" "$work/screen" && grep -q "LRCS 2 on .*: ended" "$work/screen"'
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
