# The Debian packages, one per install component:
#   cpack -G DEB --config build/CPackConfig.cmake -B DIR
#     DIR/tessera_<version>_<arch>.deb                the programs, their man pages,
#                                                     the guides and the examples
#     DIR/libtessera-client1_<version>_<arch>.deb     the worker client library, shared,
#                                                     named after its SONAME
#     DIR/libtessera-client-dev_<version>_<arch>.deb  what a render worker is built with:
#                                                     the headers, the static library, the
#                                                     .so link, the CMake package and the
#                                                     pkg-config files
# <version> is the project's, then the Debian revision of the latest entry
# of packaging/changelog. Every install() rule names its component:
# programs, library or development. CPack stages the packages in DIR and
# writes nothing into the build tree.
set(tessera_components programs library development)
set(tessera_package_programs tessera)
set(tessera_package_library libtessera-client${PROJECT_VERSION_MAJOR})  # libtessera_client.so.1
set(tessera_package_development libtessera-client-dev)
set(tessera_maintainer "Tessera Maintainers <maintainers@tessera-rip.org>")

# The folder that installs what the top folder has to (the log report, the
# man pages, the guides and examples, each package's copyright and changelog).
add_subdirectory(packaging)

get_cmake_property(other_components COMPONENTS)
list(REMOVE_ITEM other_components ${tessera_components})
if(other_components)
  message(WARNING "install() rules of the component(s) ${other_components}: no Debian package "
                  "holds them; name one of ${tessera_components} (cmake/Packaging.cmake)")
endif()

# The Debian revision comes from packaging/changelog, whose latest entry
# must be for this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog latest_entry LIMIT_COUNT 1)
if(NOT latest_entry MATCHES "^tessera \\(([^)]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: its first line is no Debian changelog entry's")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is for ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1 at its top")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# CPack stages each component from the folders' install scripts: the top
# folder's would write install_manifest_<component>.txt into the build tree
# at its end, so the top folder has no install() rule of its own.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(folder IN LISTS folders)
  get_property(folder_binary_dir DIRECTORY ${folder} PROPERTY BINARY_DIR)
  get_filename_component(folder_name ${folder} NAME)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${folder_binary_dir} ${PROJECT_NAME}-${folder_name} ALL /)
endforeach()
set(CPACK_COMPONENTS_ALL ${tessera_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_PACKAGE_NAME tessera)
set(CPACK_PACKAGE_VENDOR "Tessera")
set(CPACK_PACKAGE_CONTACT "${tessera_maintainer}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tessera)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's own dependencies on libraries (Open MPI's, the C++
# run-time) from dpkg-shlibdeps; the library's shlibs for the packages
# built against it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Each description: its synopsis, then lines of at most 79 characters.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${tessera_package_programs})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION science)
# mpirun to start a job, Python for the report, its chart when matplotlib
# is there; the -dev package to build the example workers.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "openmpi-bin, python3")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "python3-matplotlib")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS ${tessera_package_development})
string(CONCAT CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "raster cache server of a distributed print raster image processor\n"
  "Tessera makes sure each raster of a print job run under MPI is made once:\n"
  "the first render worker that asks for a key makes it, and every other\n"
  "worker is handed the finished raster from shared memory, a local cache\n"
  "directory or a global cache directory.\n"
  "\n"
  "This package holds the server, the reference controller and render worker,\n"
  "the live counters' viewer, the raster server log report, their manual\n"
  "pages, the operator's and the worker author's guides, and examples.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${tessera_package_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# dpkg's ldconfig trigger, as Debian asks of a shared library's package.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "Tessera raster cache client library for render workers\n"
  "The library through which a render worker of a Tessera print job asks the\n"
  "raster cache servers for rasters, makes the ones it is told to and reads\n"
  "the ones other workers made, in C++ or through its C interface.\n"
  "\n"
  "This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${tessera_package_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)  # the very version of it
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libopenmpi-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "pkgconf")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS ${tessera_package_programs})
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Tessera raster cache client library for render workers (development)\n"
  "The library through which a render worker of a Tessera print job asks the\n"
  "raster cache servers for rasters, makes the ones it is told to and reads\n"
  "the ones other workers made, in C++ or through its C interface.\n"
  "\n"
  "This package holds what a render worker is built with: the headers, the\n"
  "static library, the link to the shared one, the CMake package\n"
  "(find_package(TesseraClient)) and the pkg-config files (tessera-client,\n"
  "tessera-client-static).")
include(CPack)
