include(GoogleTest)

# tessera_library(NAME SOURCES ... DEPS ...): a static library of the tree.
function(tessera_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tessera_test(NAME [MPI] [CHILDREN] SOURCES ... DEPS ... [LABELS ...]): one
# GoogleTest binary, registered with CTest test by test. MPI: the binary
# initialises MPI (one process, MPI_COMM_SELF) before its tests run.
# CHILDREN: it runs itself in child processes (tests/support/child_process.h).
function(tessera_test name)
  cmake_parse_arguments(ARG "MPI;CHILDREN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_MPI)
    set(test_main tessera_mpi_test_main)
  elseif(ARG_CHILDREN)
    set(test_main tessera_child_test_main)
  else()
    set(test_main GTest::gtest_main)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # Segments and service names are fixed names shared by the whole machine:
  # tests that make them (MPI, e2e and shm ones) run one at a time.
  if(ARG_MPI OR "e2e" IN_LIST ARG_LABELS OR "shm" IN_LIST ARG_LABELS)
    list(APPEND properties RESOURCE_LOCK machine_names)
  endif()
  # A whole job's test runs in a /dev/shm of its own: what it finds left
  # there is its own job's.
  if("e2e" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/private_shm.sh)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${test_main} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE TESSERA_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  # An empty LABELS would take the next word for its value.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
