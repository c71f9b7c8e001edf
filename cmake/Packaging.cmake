# What a site installs besides the programs and the client package (those
# are installed by the folders that build them), and the Debian package of
# it all:
#   cmake --install build --prefix P
#     P/bin/TesseraLogReport                      the raster server log report
#     P/share/man/man1/                           Tessera(1), TesseraController(1),
#                                                 TesseraLogReport(1), TesseraStat(1)
#     P/share/doc/tessera/                        the operator's and the worker's guides
#     P/share/doc/tessera/examples/               a worker configuration file and the
#                                                 example render workers' sources (C++, C)
#   cpack -G DEB --config build/CPackConfig.cmake
#     tessera_<version>_<arch>.deb, all of the above under /usr
include(GNUInstallDirs)
set(tessera_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessera)  # Debian's place: the package's name

install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/raster_log_report.py
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME TesseraLogReport)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/Tessera.1
              ${PROJECT_SOURCE_DIR}/docs/man/TesseraController.1
              ${PROJECT_SOURCE_DIR}/docs/man/TesseraLogReport.1
              ${PROJECT_SOURCE_DIR}/docs/man/TesseraStat.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operator-guide.md
              ${PROJECT_SOURCE_DIR}/docs/worker-guide.md
  DESTINATION ${tessera_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/installed-job.conf
  DESTINATION ${tessera_doc_dir}/examples RENAME local-job.conf)
install(FILES ${PROJECT_SOURCE_DIR}/examples/render_worker/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/render_worker/render_worker.cc
  DESTINATION ${tessera_doc_dir}/examples/render_worker)
install(FILES ${PROJECT_SOURCE_DIR}/examples/render_worker_c/render_worker.c
  DESTINATION ${tessera_doc_dir}/examples/render_worker_c)

set(CPACK_PACKAGE_NAME tessera)
set(CPACK_PACKAGE_VENDOR "Tessera")
set(CPACK_PACKAGE_CONTACT "Tessera developers <tessera@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raster cache server of a distributed print raster image processor")
set(CPACK_PACKAGE_DESCRIPTION
  "Tessera makes sure each raster of a print job run under MPI is made once: the first render\n"
  "worker that asks for a key makes it, every other worker is handed the finished raster from\n"
  "shared memory, a local cache directory or a global cache directory. The package holds the\n"
  "server, the reference controller and render worker, the log report, the worker client\n"
  "library (shared and static, with its headers, CMake package and pkg-config files), the\n"
  "man pages and the guides.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The libraries' own dependencies (Open MPI's, the C++ run-time) from
# dpkg-shlibdeps; mpirun to start a job, Python for the report, its chart
# when matplotlib is there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openmpi-bin, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, libopenmpi-dev, pkgconf")
include(CPack)
