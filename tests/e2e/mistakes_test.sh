#!/usr/bin/env bash
# An operator's usual mistakes, one row each: what is run, the message it
# must give, the exit status it must end with, all within seconds.
#
#   bash tests/e2e/mistakes_test.sh BIN_DIR
set -u
bin=$(cd "${1:?directory of the executables}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/expect.sh"
. "$here/job_checks.sh"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
work=$(mktemp -d "/tmp/tessera-mistakes-XXXXXX")
trap '[ $failures -eq 0 ] && rm -rf "$work" || echo "kept: $work"' EXIT
mkdir "$work/local" "$work/global" "$work/cwd"
cd "$work/cwd"  # where a worker that guessed its directory would leave files
worker=$bin/MarblehearthWorker

# conf FILE SERVER_LINE: a configuration of one server line and two workers.
conf() {
  { echo "$2"; echo "$worker"; echo "$worker"; } > "$work/$1"
}
conf mismatch.conf "tessera.exe -sharedRCmode 2 -LRCSdir $work/local"
conf budget.conf "tessera.exe -sharedRCmode 1 -maxsharedrastercache 2G"
conf nolocal.conf "tessera.exe -sharedRCmode 2 -LRCSdir $work/gone"
conf noglobal.conf "tessera.exe -sharedRCmode 5 -LRCSdir $work/local"
conf unused.conf "tessera.exe -sharedRCmode 2 -LRCSdir $work/local -GRCSdir $work/global"
conf typo.conf "tessera.exe -sharedRCmode 2 -LRCSDir $work/local"
mkdir "$work/other-global"
conf otherglobal.conf "tessera.exe -sharedRCmode 6 -LRCSdir $work/local -GRCSdir $work/other-global"
conf misspelt.conf "-host localhost tesera.exe -sharedRCmode 2 -LRCSdir $work/local"
conf badbudget.conf "tessera.exe -sharedRCmode 1 -maxsharedrastercache 2T"
{ echo "tessera.exe -sharedRCmode 2 -LRCSdir $work/local"; echo "-host nosuchhost $worker"; echo "$worker"; } > "$work/nohost.conf"
{ echo "tessera.exe -sharedRCmode 2 -LRCSdir $work/local"; echo "$worker"; echo "$worker-gone"; } > "$work/noprogram.conf"
boards() { ls /dev/shm | grep -c '^TesseraBells'; }
mkdir "$work/local2"
{ echo "tessera.exe -sharedRCmode 1 -LRCSdir $work/local"; echo "$worker";
  echo "tessera.exe -sharedRCmode 1 -LRCSdir $work/local2"; echo "$worker"; } > "$work/twomemory.conf"

job() {  # job CONF GRCS_OPTIONS...: the reference controller and the GRCS
  local c=$1
  shift
  echo timeout -k 5 60 mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/TesseraController" \
    --config "$work/$c" --grcs-dir "$work/global" : -n 1 "$bin/Tessera" "$@"
}

# What is in /dev/shm but another program's (wine's server keeps its own there).
shm_names() { ls -A /dev/shm | grep -v '^wine' | sort; }

# row NAME STATUS MESSAGE COMMAND...: STATUS is "0", "1" or "nonzero". Every
# row also leaves nothing in /dev/shm, whatever the mistake cut short.
row() {
  local name=$1 want=$2 message=$3
  shift 3
  local started=$SECONDS
  shm_names > "$work/$name.shm-before"
  "$@" > "$work/$name.out" 2>&1
  local status=$? took=$((SECONDS - started))
  shm_names | comm -13 "$work/$name.shm-before" - > "$work/$name.shm-left"
  expect "$name: leaves nothing in /dev/shm ($(tr '\n' ' ' < "$work/$name.shm-left"))" "[ ! -s $work/$name.shm-left ]"
  case $want in
    nonzero) expect "$name: ends with a non-zero status (got $status)" "[ $status -ne 0 ] && [ $status -ne 124 ]" ;;
    *) expect "$name: ends with status $want (got $status)" "[ $status -eq $want ]" ;;
  esac
  expect "$name: ends within 30 s (took $took s)" "[ $took -le 30 ]"
  # The message is data: the check reads it from the variable.
  expect "$name: says \"$message\"" 'grep -qF -- "$message" "$work/$name.out"'
}

row servers-disagree nonzero \
  "the server line on line 1 runs in sharing mode 2, the GRCS in mode 5; every server of a job must run the GRCS's mode" \
  $(job mismatch.conf -sharedRCmode 5 -GRCSdir "$work/global")
row local-directory-missing nonzero "TesseraController: nothing was run: LRCS 1 failed its start-up (its message above says why)" \
  $(job nolocal.conf -sharedRCmode 2)
expect "local-directory-missing: the LRCS said which directory" \
  "grep -qF 'Tessera: LRCS 1: the local cache directory $work/gone/ cannot be used (No such file or directory)' $work/local-directory-missing.out"
expect "local-directory-missing: no worker wrote files" "! grep -q 'cannot write the files' $work/local-directory-missing.out"
row server-line-without-global-directory nonzero "TesseraController: nothing was run: LRCS 1 failed its start-up (its message above says why)" \
  $(job noglobal.conf -sharedRCmode 5 -GRCSdir "$work/global")
expect "server-line-without-global-directory: the LRCS said so" \
  "grep -qF 'Tessera: LRCS 1: sharing mode 5 needs a global cache directory; name it with -GRCSdir' $work/server-line-without-global-directory.out"
expect "server-line-without-global-directory: no Delete Raster File Failed" "! grep -q 'Delete Raster File Failed' $work/server-line-without-global-directory.out"
row global-directory-unused 0 "Tessera: LRCS 1: -GRCSdir $work/global/ is not used in sharing mode 2, which has no global cache" \
  $(job unused.conf -sharedRCmode 2 -GRCSdir "$work/global")
expect "global-directory-unused: the GRCS says so too" \
  "grep -qF 'Tessera: GRCS: -GRCSdir $work/global/ is not used in sharing mode 2, which has no global cache' $work/global-directory-unused.out"
row server-line-typo nonzero "the server line on line 1 has the unknown option -LRCSDir" \
  $(job typo.conf -sharedRCmode 2)
row global-directories-differ nonzero \
  "the server line on line 1 has -GRCSdir $work/other-global, another directory than the GRCS's $work/global/; every server of a job shares the GRCS's global directory" \
  $(job otherglobal.conf -sharedRCmode 6 -GRCSdir "$work/global")
expect "global-directories-differ: nothing left in either directory" \
  '[ -z "$(find "$work/global" "$work/other-global" "$work/local" -mindepth 1)" ]'
row misspelt-server nonzero \
  "line 1: it names no program: \"tesera.exe\" is no program's name this file knows" \
  $(job misspelt.conf -sharedRCmode 2)
row server-line-budget-no-size nonzero \
  "the server line on line 1 has -maxsharedrastercache \"2T\", which is no size" \
  $(job badbudget.conf -sharedRCmode 1)
before=$(boards)
row worker-host-not-in-the-job nonzero \
  "the worker line on line 2 could not be started on host nosuchhost: nosuchhost is not one of the job's hosts" \
  $(job nohost.conf -sharedRCmode 2)
expect "worker-host-not-in-the-job: no bell board left in /dev/shm" '[ "$(boards)" -le "$before" ]'
row worker-program-missing nonzero \
  "the worker line on line 3 runs $worker-gone, which is not there or cannot be run on this host" \
  $(job noprogram.conf -sharedRCmode 2)
expect "worker-program-missing: no bell board left in /dev/shm" '[ "$(boards)" -le "$before" ]'
# The job goes on, its shared keys rendered alone by one of the two; the
# verdict says so.
row two-memory-servers-on-one-host nonzero \
  "another LRCS of this job (process" \
  $(job twomemory.conf -sharedRCmode 1)
# Said by the second to start, or by both when they start at once.
expect "two-memory-servers-on-one-host: said once by each at most" \
  "[ \$(count 'another LRCS of this job (process' $work/two-memory-servers-on-one-host.out) -le 2 ]"
expect "two-memory-servers-on-one-host: the run ended" \
  "grep -qF 'TesseraController: run ended' $work/two-memory-servers-on-one-host.out"
row mode-nine 1 'Tessera: -sharedRCmode "9" is no mode: the modes are the whole numbers 1 to 7' \
  "$bin/Tessera" -sharedRCmode 9
row affinity-no-mask 1 'Tessera: -processorAffinityMask "zz" is no mask' \
  "$bin/Tessera" -sharedRCmode 1 -processorAffinityMask zz
row budget-with-suffix 0 \
  "Tessera: LRCS 1 keeps at most 2147483648 bytes of rasters in shared memory (-maxsharedrastercache)" \
  $(job budget.conf -sharedRCmode 1)
row budget-no-size 1 \
  'Tessera: -maxsharedrastercache "2T" is no size: give bytes, or a number with K, M or G (powers of 1024), as in 2G' \
  "$bin/Tessera" -sharedRCmode 1 -maxsharedrastercache 2T
conf mode4.conf "# the workers alone"
row mode-4-without-directory nonzero "TesseraController: nothing was run: sharing mode 4 needs the GRCS's global cache directory, and the GRCS has no usable one (its message above says why); give it -GRCSdir" \
  timeout -k 5 60 mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/TesseraController" \
  --config "$work/mode4.conf" : -n 1 "$bin/Tessera" -sharedRCmode 4
row mode-4-learns-the-directory 0 "every raster was made once in its job: yes" \
  timeout -k 5 60 mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/TesseraController" \
  --config "$work/mode4.conf" : -n 1 "$bin/Tessera" -sharedRCmode 4 -GRCSdir "$work/global"
expect "mode 4: nothing left where the job ran" '[ -z "$(ls -A "$work/cwd")" ]'
row grcs-alone 1 "Tessera: the GRCS starts beside the job's controller" \
  timeout -k 5 60 mpirun --oversubscribe "${transport[@]}" -n 1 "$bin/Tessera" -sharedRCmode 2
row server-version 0 "Tessera 1.0.0" "$bin/Tessera" --version
row server-help 0 "Usage: Tessera -sharedRCmode n [options]" "$bin/Tessera" --help
row controller-version 0 "TesseraController 1.0.0" "$bin/TesseraController" --version
row worker-version 0 "MarblehearthWorker 1.0.0" "$bin/MarblehearthWorker" --version
row report-version 0 "raster_log_report.py 1.0.0" python3 "$here/../../scripts/raster_log_report.py" --version
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
