#!/usr/bin/env bash
# The C worker of docs/worker-guide.md, as a reader gets it: the guide's
# ```c blocks, put together in order, are one program.
#
#   guide_c_snippets_test.sh compile SOURCE_DIR BUILD_DIR
#     installs the package into BUILD_DIR/guide-c-worker/prefix, builds the
#     program with gcc and pkg-config against it alone, and checks the
#     guide's account of the C header: every name of the header appears in
#     the guide, every function is declared in the program (its compiler
#     checks the declarations against the header's), every table of a
#     record's fields or of constants says what the header says, and the
#     program's objects, keys and rasters are the reference worker's
#     (peers/worker/document.cc) for a few documents;
#   guide_c_snippets_test.sh job BUILD_DIR
#     runs two of the program in a job of mode 1 under the reference
#     controller.
set -u
step=${1:?compile or job}
fail() { echo "FAILED: $*"; exit 1; }

if [ "$step" = compile ]; then
  src=$(cd "${2:?source directory}" && pwd)
  build=$(cd "${3:?build directory}" && pwd)
  guide=$src/docs/worker-guide.md
  header=$src/peers/worker_client/tessera_client.h
  work=$build/guide-c-worker
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$work/prefix" > "$work/install.out" || fail "cmake --install"
  export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
  # The guide's own command.
  sed -n '/^```c$/,/^```$/{/^```/d;p}' "$guide" > "$work/worker.c"
  [ -s "$work/worker.c" ] || fail "the guide has no \`\`\`c block"
  gcc -std=c11 -Wall -Wextra -Werror "$work/worker.c" -o "$work/MarblehearthGuideWorker" \
    $(pkg-config --cflags --libs tessera-client) -Wl,-rpath,"$work/prefix/lib" ||
    fail "the guide's C blocks do not build into a worker"

  failures=0
  missing() { echo "FAILED: $*"; failures=$((failures + 1)); }
  # Every name of the header, in the guide.
  for name in $(grep -oE '\b(tessera|TESSERA)_[A-Za-z0-9_]+' "$header" | grep -vE '_H_$|_$' | sort -u); do
    grep -qw -- "$name" "$guide" || missing "the guide never names $name"
  done
  # Every function, declared at the start of a line of the program.
  for name in $(grep -oE '\btessera_[a-z_]+\(' "$header" | tr -d '(' | sort -u); do
    grep -qE "^[a-z].*[ *]$name\(" "$work/worker.c" || missing "the guide does not declare $name"
  done
  # The tables. A record's: | offset | type | C: `record` | ..., then rows
  # | offset | `type` | `field` | ...; its fields must be the header's, in
  # order. Constants: rows | value | `TESSERA_NAME` | ....
  awk -F' *\\| *' -v out="$work/tables.c" -v fields="$work/guide-fields" '
    function strip(s) { gsub(/`/, "", s); return s }
    BEGIN { print "#include <stddef.h>\n#include \"peers/worker_client/tessera_client.h\"" > out }
    /^\| offset \| type \| C: `tessera_[a-z_]+`/ { record = strip($4); sub(/^C: /, "", record); next }
    record != "" && /^\| [0-9]+ \|/ {
      printf "_Static_assert(offsetof(%s, %s) == %s, \"%s.%s is at %s\");\n",
             record, strip($4), $2, record, strip($4), $2 > out
      printf "_Static_assert(__builtin_types_compatible_p(__typeof__(((%s*)0)->%s), %s), \"%s.%s is %s\");\n",
             record, strip($4), strip($3), record, strip($4), strip($3) > out
      print record, strip($4) > fields
      next
    }
    !/^\|/ { record = "" }
    /^\| -?[0-9]+ \| `TESSERA_[A-Z_]+` \|/ {
      printf "_Static_assert(%s == %s, \"%s is %s\");\n", strip($3), $2, strip($3), $2 > out
    }' "$guide"
  touch "$work/guide-fields"
  gcc -std=c11 -Wall -Werror -fsyntax-only $(pkg-config --cflags tessera-client) "$work/tables.c" ||
    missing "a table of the guide says other than the header (above)"
  awk '/^typedef struct [a-z_]+ \{/ { record = $3; next }
       /^\}/ { record = "" }
       record != "" && match($0, /[a-z_]+(\[[0-9]+\])?;/) {
         field = substr($0, RSTART, RLENGTH); sub(/(\[[0-9]+\])?;$/, "", field); print record, field
       }' "$header" | sort -s -k1,1 > "$work/header-fields"
  sort -s -k1,1 -o "$work/guide-fields" "$work/guide-fields"
  diff "$work/header-fields" "$work/guide-fields" > "$work/fields.diff" ||
    { cat "$work/fields.diff"; missing "the guide's record tables are not the header's fields (< header, > guide)"; }
  # The document: the program's functions (main set aside) against the
  # reference worker's: objects, keys and the three parts of every raster.
  cat > "$work/document.c" <<'EOF'
#define main guide_main
#include "worker.c"
#undef main
static const int kSeeds[] = {0, 1, 7919, 2147483647};
int main(void) {
  for (int s = 0; s < 4; ++s) {
    const tessera_job_assignment a = {.seed = kSeeds[s], .distinct_objects = 97};
    for (int page = 0; page < 40; ++page) {
      for (int slot = 0; slot < 12; ++slot) printf("%d %d %d\n", page, slot, ObjectAt(&a, page, slot));
    }
    for (int object = 0; object < a.distinct_objects; ++object) {
      char key[KEY_CHARS + 1];
      KeyOf(&a, object, key);
      tessera_raster* raster = RenderRaster(key);
      printf("%s", key);
      for (int part = TESSERA_PART_BLOCK; part <= TESSERA_PART_MPA; ++part) {
        size_t size = 0;
        const uint8_t* bytes = tessera_raster_part_const(raster, part, &size);
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
        printf(" %zu:%016llx", size, (unsigned long long)h);
      }
      printf("\n");
      tessera_raster_free(raster);
    }
  }
  return 0;
}
EOF
  cat > "$work/document.cc" <<'EOF'
#include <cstdio>
#include "peers/worker/document.h"
int main() {
  for (int seed : {0, 1, 7919, 2147483647}) {
    const tessera::job::Document d{40, 12, 97, seed};
    for (int page = 0; page < 40; ++page) {
      for (int slot = 0; slot < 12; ++slot) std::printf("%d %d %d\n", page, slot, d.ObjectAt(page, slot));
    }
    for (int object = 0; object < d.distinctObjects; ++object) {
      const std::string key = d.KeyOf(object);
      const tessera::client::RasterData data = tessera::job::RenderRaster(key);
      std::printf("%s", key.c_str());
      for (const auto* part : {&data.block, &data.raster, &data.mpa}) {
        unsigned long long h = 1469598103934665603ull;
        for (unsigned char b : *part) h = (h ^ b) * 1099511628211ull;
        std::printf(" %zu:%016llx", part->size(), h);
      }
      std::printf("\n");
    }
  }
}
EOF
  static=$(pkg-config --cflags --libs tessera-client-static)
  { gcc -std=c11 -Wall -Werror -I"$work" "$work/document.c" -o "$work/document-c" $static &&
    g++ -std=c++17 -I"$src" "$work/document.cc" "$src/peers/worker/document.cc" -o "$work/document-cc" \
      $static; } || fail "building the two documents"
  { "$work/document-c" > "$work/document-c.out" && "$work/document-cc" > "$work/document-cc.out"; } ||
    fail "printing the two documents"
  cmp -s "$work/document-cc.out" "$work/document-c.out" ||
    { diff "$work/document-cc.out" "$work/document-c.out" | head -5
      missing "the guide's objects, keys or rasters are not the reference worker's (< reference, > guide)"; }
  [ "$failures" -eq 0 ] || exit 1
  echo "ok: the guide's C blocks build into a worker with the reference worker's document, and its tables and names are the header's"
  exit 0
fi

[ "$step" = job ] || fail "unknown step $step"
build=$(cd "${2:?build directory}" && pwd)
# A /dev/shm of the job's own (as root), so that what is left there is its.
if [ -z "${GUIDE_JOB_PRIVATE_SHM:-}" ]; then
  export GUIDE_JOB_PRIVATE_SHM=1
  exec sh "$(dirname "${BASH_SOURCE[0]}")/../support/private_shm.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/expect.sh"
worker=$build/guide-c-worker/MarblehearthGuideWorker
[ -x "$worker" ] || fail "the compile step has not made $worker"
work=$(mktemp -d /tmp/tessera-guide-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/local" "$work/global"
printf '%s\n' "-host localhost tessera.exe -sharedRCmode 1 -LRCSdir $work/local -GRCSdir $work/global" \
  "$worker" "$worker" > "$work/job.conf"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# Four objects on 24 pages of 8: both workers ask for every one of them,
# and read what the other made.
timeout -k 5 120 mpirun --oversubscribe "${transport[@]}" \
  -n 1 "$build/bin/TesseraController" --config "$work/job.conf" --jobs 2 --render-ms 2 \
  --distinct-objects 4 --grcs-dir "$work/global" \
  : -n 1 "$build/bin/Tessera" -sharedRCmode 1 -GRCSdir "$work/global" > "$work/out" 2>&1
status=$?
cat "$work/out"
[ $status -eq 0 ] || fail "mpirun exited with $status"
grep -q 'every raster was made once in its job: yes' "$work/out" || fail "a raster was made twice, or alone"
[ "$(count ' 0 verification failures' "$work/out")" -eq 3 ] ||
  fail "a raster read back was not as its maker made it"
grep -q 'job 1: 4 rasters made, 0 of them more than once' "$work/out" ||
  fail "the workers did not list the document's four rasters as made"
grep -q 'MarblehearthGuideWorker [0-9-]*:' "$work/out" && fail "the guide's worker complained"
[ -z "$(ls -A /dev/shm | grep -E '^R[0-9a-f]{16}_[RMD]$')" ] || fail "segments left in /dev/shm"
echo "ok: the guide's C worker ran a job in mode 1"
