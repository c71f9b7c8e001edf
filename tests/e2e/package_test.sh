#!/usr/bin/env bash
# The Debian package as a site gets it: built with CPack from the build
# directory, installed with dpkg into this machine's /usr, used from its
# installed paths alone (a job of the installed programs and example
# configuration, the log report, a worker built against the installed
# client library, shared and static), then purged, leaving nothing behind.
#
#   package_test.sh BUILD_DIR
#
# It installs into the system, so it runs as root only, and not where dpkg
# knows a tessera package in any state, nor where any file the package
# holds exists already (installed by hand, say): it would replace them. Every
# step is bounded in time well within the test's timeout, so its cleanup
# (the purge) runs whatever happens, signals included.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
build=$(cd "${1:?build directory}" && pwd)
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
dpkg -s tessera > /dev/null 2>&1 && skip "dpkg knows a tessera package on this machine already"

work=$(mktemp -d /tmp/tessera-package-XXXXXX)
installed=no
cleanup() {
  [ $installed = yes ] && dpkg --purge tessera > "$work/purge.out" 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# The package, and what it says of itself.
(cd "$work" && timeout 120 cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.out 2>&1) ||
  { cat "$work/cpack.out"; echo "FAILED: cpack"; exit 1; }
deb=$(ls "$work"/tessera_*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAILED: no .deb made"; exit 1; }
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends | tee "$work/control"
# Files and links (not folders), by their paths once installed.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' > "$work/contents"
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] && skip "$path exists already; installing the package would replace it"
done < "$work/contents"
depends=$(dpkg-deb -f "$deb" Depends)
expect "it depends on the Open MPI library and mpirun" \
  '[[ "$depends" == *libopenmpi3* && "$depends" == *openmpi-bin* ]]'
for f in /usr/bin/Tessera /usr/bin/TesseraController /usr/bin/MarblehearthWorker \
         /usr/bin/TesseraLogReport /usr/bin/TesseraStat /usr/share/man/man1/TesseraStat.1 /usr/share/man/man1/Tessera.1 \
         /usr/share/man/man1/TesseraController.1 /usr/share/man/man1/TesseraLogReport.1 \
         /usr/share/doc/tessera/operator-guide.md /usr/share/doc/tessera/worker-guide.md \
         /usr/share/doc/tessera/examples/local-job.conf \
         /usr/include/tessera/peers/worker_client/raster_cache_client.h \
         /usr/lib/libtessera_client.a /usr/lib/pkgconfig/tessera-client.pc \
         /usr/lib/cmake/TesseraClient/TesseraClientConfig.cmake; do
  expect "it holds $f" 'grep -qx "$f" "$work/contents"'
done
expect "it holds the shared client library by its SONAME" \
  'grep -qx "/usr/lib/libtessera_client.so.1" "$work/contents"'

# Installed: dpkg checks the dependencies and runs ldconfig.
timeout 120 dpkg -i "$deb" > "$work/install.out" 2>&1
status=$?
installed=yes
[ $status -eq 0 ] || { cat "$work/install.out"; echo "FAILED: dpkg -i"; exit 1; }
expect "the installed library's SONAME is libtessera_client.so.1" \
  'readelf -d /usr/lib/libtessera_client.so.1 | grep -q "SONAME.*\[libtessera_client.so.1\]"'
expect "the dynamic linker knows it" 'ldconfig -p | grep -q "libtessera_client.so.1 "'
expect "the programs answer --version from the PATH" \
  '[ "$(Tessera --version)" = "Tessera 1.0.0" ] && TesseraController --version | grep -q 1.0.0 &&
   TesseraLogReport --version | grep -q 1.0.0'
expect "man finds the pages" \
  '! command -v man > /dev/null || man -w Tessera TesseraController TesseraLogReport TesseraStat > /dev/null'

# A worker built against the installed package alone: with CMake (the static
# library) and with pkg-config (the shared one).
cp -r /usr/share/doc/tessera/examples/render_worker "$work/example"
expect "the installed example builds with find_package" \
  'cmake -S "$work/example" -B "$work/example-build" -G Ninja > "$work/example.out" 2>&1 &&
   cmake --build "$work/example-build" >> "$work/example.out" 2>&1'
expect "a worker builds with pkg-config against the shared library" \
  'g++ -std=c++17 "$work/example/render_worker.cc" -o "$work/MarblehearthSharedWorker" \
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
  '(cd "$work/job" && TesseraLogReport --mode 2 RCSTemp/grcs.log RCSTemp/lrcs1.log RCSTemp/lrcs2.log) |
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

# Purged: nothing of it is left.
dpkg --purge tessera > "$work/purge.out" 2>&1
status=$?
installed=no
expect "the package purges" '[ $status -eq 0 ]'
expect "nothing of it is left in /usr" \
  '! ls /usr/bin/Tessera /usr/lib/libtessera_client.so.1 /usr/include/tessera /usr/share/doc/tessera 2> /dev/null'
expect "the dynamic linker forgot the library" '! ldconfig -p | grep -q libtessera_client'

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
