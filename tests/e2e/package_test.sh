#!/usr/bin/env bash
# The Debian packages as a site gets them: built with CPack from the build
# directory without writing into it, checked with lintian, installed with
# dpkg into this machine's /usr, used from their installed paths alone (a
# job of the installed programs and example configuration, the log report,
# a worker built against the -dev package, static and shared), then purged,
# leaving nothing behind. The packages:
#   tessera                 the programs, their man pages, the guides, the examples
#   libtessera-client1      the worker client library, by its SONAME
#   libtessera-client-dev   its headers, static library, .so link, CMake and
#                           pkg-config files
#
#   package_test.sh BUILD_DIR
#
# It installs into the system, so it runs as root only, and not where dpkg
# knows any of these packages in any state, nor where any file they hold
# exists already (installed by hand, say): it would replace them. Every
# step is bounded in time well within the test's timeout, so its cleanup
# (the purge) runs whatever happens, signals included.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
build=$(cd "${1:?build directory}" && pwd)
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
packages=(tessera libtessera-client1 libtessera-client-dev)
for p in "${packages[@]}"; do
  dpkg -s "$p" > /dev/null 2>&1 && skip "dpkg knows a $p package on this machine already"
done
command -v lintian > /dev/null || { echo "FAILED: no lintian (scripts/setup.sh installs it)"; exit 1; }

work=$(mktemp -d /tmp/tessera-package-XXXXXX)
installed=no
cleanup() {
  [ $installed = yes ] && dpkg --purge "${packages[@]}" > "$work/purge.out" 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# The packages, staged by CPack in a folder of the test's own: nothing is
# written into the build directory (a manifest of an install, a staging
# folder, a package).
touch "$work/before"
(cd "$work" && timeout 240 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" \
   > cpack.out 2>&1) || { cat "$work/cpack.out"; echo "FAILED: cpack"; exit 1; }
written=$(find "$build" -mindepth 1 -maxdepth 1 -newer "$work/before" \
            \( -type f -o -name _CPack_Packages \) | tr '\n' ' ')
expect "making the packages wrote nothing into the build directory${written:+ (it wrote $written)}" \
  '[ -z "$written" ]'
made=$(cd "$work/debs" && ls -- *.deb 2>/dev/null | sed 's/_.*//' | LC_ALL=C sort | tr '\n' ' ')
expect "CPack made the three packages and no other (made: $made)" \
  '[ "$made" = "libtessera-client-dev libtessera-client1 tessera " ]'
declare -A deb
for p in "${packages[@]}"; do
  deb[$p]=$(ls "$work/debs/${p}"_*.deb 2>/dev/null | head -1)
  [ -f "${deb[$p]}" ] || { echo "FAILED: no $p package"; exit 1; }
  echo "package: $(basename "${deb[$p]}")"
  dpkg-deb -f "${deb[$p]}" Depends Recommends Suggests | sed 's/^/  /'
  # Files and links (not folders), by their paths once installed.
  dpkg-deb -c "${deb[$p]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' > "$work/$p.contents"
done
cat "$work"/*.contents > "$work/contents"
while read -r path; do
  { [ -e "$path" ] || [ -L "$path" ]; } && skip "$path exists already; installing the packages would replace it"
done < "$work/contents"

# What each holds: missing PACKAGE PATH...: those of the PATHs it does not.
missing() {
  local p=$1 f
  shift
  for f; do grep -qx "$f" "$work/$p.contents" || printf ' %s' "$f"; done
}
m=$(missing tessera /usr/bin/Tessera /usr/bin/TesseraController /usr/bin/MarblehearthWorker \
      /usr/bin/TesseraLogReport /usr/bin/TesseraStat /usr/share/man/man1/Tessera.1.gz \
      /usr/share/man/man1/TesseraController.1.gz /usr/share/man/man1/MarblehearthWorker.1.gz \
      /usr/share/man/man1/TesseraLogReport.1.gz /usr/share/man/man1/TesseraStat.1.gz \
      /usr/share/doc/tessera/operator-guide.md /usr/share/doc/tessera/worker-guide.md \
      /usr/share/doc/tessera/examples/local-job.conf \
      /usr/share/doc/tessera/examples/render_worker/render_worker.cc)
expect "tessera holds the programs, their man pages gzipped, the guides and the examples${m:+; not:$m}" \
  '[ -z "$m" ]'
m=$(missing libtessera-client1 /usr/lib/libtessera_client.so.1)
expect "libtessera-client1 holds the shared library by its SONAME${m:+; not:$m}" '[ -z "$m" ]'
m=$(missing libtessera-client-dev /usr/include/tessera/peers/worker_client/raster_cache_client.h \
      /usr/lib/libtessera_client.a /usr/lib/libtessera_client.so /usr/lib/pkgconfig/tessera-client.pc \
      /usr/lib/pkgconfig/tessera-client-static.pc /usr/lib/cmake/TesseraClient/TesseraClientConfig.cmake)
expect "libtessera-client-dev holds the headers, the static library, the link, the CMake and pkg-config files${m:+; not:$m}" \
  '[ -z "$m" ]'
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
version=$(dpkg-deb -f "${deb[libtessera-client1]}" Version)
expect "tessera depends on the Open MPI library and mpirun" \
  '[[ "$(depends tessera)" == *libopenmpi3* && "$(depends tessera)" == *openmpi-bin* ]]'
expect "libtessera-client1 depends on the Open MPI library, and its shlibs name it" \
  '[[ "$(depends libtessera-client1)" == *libopenmpi3* ]] &&
   dpkg-deb -I "${deb[libtessera-client1]}" shlibs | grep -q "^libtessera_client 1 libtessera-client1 "'
expect "libtessera-client-dev depends on this very libtessera-client1 and on Open MPI's headers" \
  '[[ "$(depends libtessera-client-dev)" == *"libtessera-client1 (= $version)"* &&
     "$(depends libtessera-client-dev)" == *libopenmpi-dev* ]]'

# What Debian asks of a package: lintian finds no error (its warnings are
# shown).
(cd "$work" && timeout 300 lintian "${deb[@]}" > lintian.out 2>&1)
status=$?
grep -E '^[EW]: ' "$work/lintian.out"
expect "lintian ran (status $status) and finds no error" \
  '[ $status -eq 0 ] && ! grep -q "^E: " "$work/lintian.out"'

# Installed: dpkg checks the dependencies and runs the ldconfig trigger.
timeout 120 dpkg -i "${deb[@]}" > "$work/install.out" 2>&1
status=$?
installed=yes
[ $status -eq 0 ] || { cat "$work/install.out"; echo "FAILED: dpkg -i"; exit 1; }
expect "the installed library's SONAME is libtessera_client.so.1" \
  'readelf -d /usr/lib/libtessera_client.so.1 | grep -q "SONAME.*\[libtessera_client.so.1\]"'
expect "the dynamic linker knows it" 'ldconfig -p | grep -q "libtessera_client.so.1 "'
expect "the programs answer --version from the PATH" \
  '[ "$(Tessera --version)" = "Tessera 1.0.0" ] && TesseraController --version | grep -q 1.0.0 &&
   MarblehearthWorker --version | grep -q 1.0.0 && TesseraLogReport --version | grep -q 1.0.0'
expect "man finds the pages" \
  '! command -v man > /dev/null ||
   man -w Tessera TesseraController MarblehearthWorker TesseraLogReport TesseraStat > /dev/null'
warned=""
for page in $(grep '^/usr/share/man/' "$work/tessera.contents"); do
  [ -n "$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1)" ] && warned="$warned $page"
done
expect "groff renders every installed page without a warning${warned:+; not:$warned}" '[ -z "$warned" ]'

# A worker built against the installed -dev package alone: with CMake (the
# static library) and with pkg-config (the shared one).
cp -r /usr/share/doc/tessera/examples/render_worker "$work/example"
expect "the installed example builds with find_package" \
  'timeout 120 cmake -S "$work/example" -B "$work/example-build" -G Ninja > "$work/example.out" 2>&1 &&
   timeout 120 cmake --build "$work/example-build" >> "$work/example.out" 2>&1'
expect "a worker builds with pkg-config against the shared library" \
  'timeout 120 g++ -std=c++17 "$work/example/render_worker.cc" -o "$work/MarblehearthSharedWorker" \
     $(pkg-config --cflags --libs tessera-client) &&
   ldd "$work/MarblehearthSharedWorker" | grep -Eq "libtessera_client.so.1 => (/usr)?/lib/libtessera_client.so.1"'

# A job from the installed paths: the example configuration names the
# programs without a folder, so they are found on the PATH.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
run_job() {  # DIR CONF MODE: a two-job run in DIR, its output in DIR/out
  mkdir -p "$1/RCSTemp/lrcs1" "$1/RCSTemp/lrcs2"
  (cd "$1" && timeout -k 5 120 mpirun --oversubscribe "${transport[@]}" \
     -n 1 TesseraController --config "$2" --jobs 2 --render-ms 1 \
     : -n 1 Tessera -sharedRCmode "$3" -tesseralog ./RCSTemp/grcs.log > out 2>&1)
}
mkdir "$work/job"
cp /usr/share/doc/tessera/examples/local-job.conf "$work/job/"
run_job "$work/job" local-job.conf 2
status=$?
tail -4 "$work/job/out"
expect "the installed example job ran, every raster made once (status $status)" \
  '[ $status -eq 0 ] && grep -q "every raster was made once in its job: yes" "$work/job/out"'
expect "the installed report reads its logs" \
  '(cd "$work/job" && timeout 60 TesseraLogReport --mode 2 RCSTemp/grcs.log RCSTemp/lrcs1.log RCSTemp/lrcs2.log) |
   grep -q "^job 2"'

mkdir "$work/shared"
{
  echo "-host localhost tessera.exe -sharedRCmode 1 -tesseralog ./RCSTemp/lrcs1.log"
  echo "-host localhost $work/MarblehearthSharedWorker"
  echo "-host localhost $work/MarblehearthSharedWorker"
} > "$work/shared/job.conf"
run_job "$work/shared" job.conf 1
status=$?
tail -2 "$work/shared/out"
expect "workers linked to the shared library ran a job in mode 1 (status $status)" \
  '[ $status -eq 0 ] && grep -q "every raster was made once in its job: yes" "$work/shared/out"'

# Purged: nothing of them is left, not even their folders.
timeout 120 dpkg --purge "${packages[@]}" > "$work/purge.out" 2>&1
status=$?
installed=no
expect "the packages purge" '[ $status -eq 0 ]'
left=$(while read -r path; do { [ -e "$path" ] || [ -L "$path" ]; } && printf ' %s' "$path"; done \
         < "$work/contents"
       for dir in /usr/include/tessera /usr/lib/cmake/TesseraClient /usr/share/doc/tessera \
                  /usr/share/doc/libtessera-client1 /usr/share/doc/libtessera-client-dev; do
         [ -e "$dir" ] && printf ' %s' "$dir"
       done)
expect "nothing of them is left${left:+; left:$left}" '[ -z "$left" ]'
expect "the dynamic linker forgot the library" '! ldconfig -p | grep -q libtessera_client'

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
