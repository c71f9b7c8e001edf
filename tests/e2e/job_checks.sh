# Running one whole job for the shell tests, and what it must leave behind.
# Sourced after expect.sh.
#
# run_job WORK SECONDS MPIRUN_ARGS...: runs mpirun MPIRUN_ARGS under a
#   timeout of SECONDS, stdout and stderr into WORK/out, its status into
#   WORK/status (124 or 137: it hung and was killed). As root the job gets a
#   /dev/shm of its own (a private tmpfs in a mount namespace); what is left
#   in it at the end goes to WORK/shm_left. Without root the machine's
#   /dev/shm is used and what the job added to it is listed instead. Every
#   process of the job carries TESSERA_JOB_MARK=WORK in its environment
#   (job_processes finds them).
# job_processes WORK [NAME]: the ids of the live processes of WORK's job
#   (whose command is NAME, when given).
# expect_nothing_left WORK: nothing of the job's in /dev/shm, WORK/local or
#   WORK/global.
# expect_no_crash OUT: no process of the job died of a signal, no sanitizer
#   report, no listener that gave up.

# Open MPI's own files in /dev/shm.
ompi_shm='^(sem\.|vader|ucx|mpi|ompi|pmix|open_mpi)'

run_job() {
  local work=$1 seconds=$2
  shift 2
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 TESSERA_JOB_MARK=$work
  local launch=(timeout -k 5 "$seconds" mpirun --oversubscribe "${transport[@]}"
                --mca btl_vader_backing_directory /tmp "$@")
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
     unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /dev/shm' 2>/dev/null; then
    # "$@" of the inner shell: the launch line, word for word.
    unshare --mount --propagation private sh -c '
      work=$1; shift
      mount -t tmpfs -o size=512m tmpfs /dev/shm || exit 1
      "$@" > "$work/out" 2>&1
      echo $? > "$work/status"
      ls -A /dev/shm > "$work/shm_left"' sh "$work" "${launch[@]}"
  else
    ls -A /dev/shm | sort > "$work/shm_before"
    "${launch[@]}" > "$work/out" 2>&1
    echo $? > "$work/status"
    ls -A /dev/shm | sort | comm -13 "$work/shm_before" - > "$work/shm_left"
  fi
  unset TESSERA_JOB_MARK
}

job_processes() {
  local work=$1 name=${2:-} pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" -eq $$ ] && continue
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "TESSERA_JOB_MARK=$work" || continue
    if [ -n "$name" ]; then
      [ "$({ cat "/proc/$pid/comm"; } 2>/dev/null)" = "${name:0:15}" ] || continue
    fi
    echo "$pid"
  done
}

expect_nothing_left() {
  local work=$1
  local shm shown
  shm=$(grep -vE "$ompi_shm" "$work/shm_left" 2>/dev/null | tr '\n' ' ')
  shown=$(grep -vE "$ompi_shm" "$work/shm_left" 2>/dev/null | head -n 6 | tr '\n' ' ')
  # Names are whatever the workers made: tested as data, never evaluated.
  expect "/dev/shm left empty${shm:+ (left: $shown...)}" '[ -z "$shm" ]'
  local dir left
  for dir in local global; do
    [ -d "$work/$dir" ] || continue
    left=$(ls -A "$work/$dir" | head -n 5 | tr '\n' ' ')
    expect "$dir directory left empty${left:+ (left: $left)}" '[ -z "$left" ]'
  done
}

expect_no_crash() {
  local out=$1
  expect "no process died of a signal" \
    "! grep -qiE 'exited on signal|Segmentation fault|core dumped|terminate called' '$out'"
  expect "no sanitizer report" "! grep -qE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' '$out'"
  expect "no listener gave up" "! grep -q 'indexOfRecv == MPI_UNDEFINED' '$out'"
}
