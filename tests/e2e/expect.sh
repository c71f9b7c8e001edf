# Checks of the whole-job shell tests, sourced by them.
# skip REASON: the test cannot run here (CTest's SKIP_RETURN_CODE 77).
# expect DESCRIPTION COMMAND: runs COMMAND, says ok or FAILED, counts passes
#   and failures.
# count TEXT FILE: lines of FILE that hold TEXT (0 when none or no file).
skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
passes=0
expect() {
  if eval "$2"; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}
count() {
  local n
  n=$(grep -c -- "$1" "$2" 2>/dev/null)
  echo "${n:-0}"
}
# The mpirun options of the README's transport (scripts/transport.args), or
# TESSERA_TRANSPORT's ("default": Open MPI's own choice), in array `transport`.
if [ -n "${TESSERA_TRANSPORT:-}" ]; then
  [ "$TESSERA_TRANSPORT" = default ] && transport=() || read -r -a transport <<< "$TESSERA_TRANSPORT"
else
  read -r -a transport < "$(dirname "${BASH_SOURCE[0]}")/../../scripts/transport.args"
fi
# verdict_status OUT STATUS: the controller's status follows its verdict:
#   0 when every raster was made once through the cache, else non-zero.
verdict_status() {
  if grep -q 'every raster was made once in its job: yes' "$1"; then
    [ "$2" -eq 0 ]
  else
    [ "$2" -ne 0 ] && [ "$2" -ne 124 ] && grep -q 'the run ends with status 1: ' "$1"
  fi
}
