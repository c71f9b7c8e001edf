// Runs a program to its end and collects what it wrote, for tests that drive
// the real executables.
#ifndef TESSERA_TESTS_SUPPORT_RUN_PROCESS_H_
#define TESSERA_TESTS_SUPPORT_RUN_PROCESS_H_

#include <string>
#include <vector>

namespace tessera::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// argv[0] is the path of the program. Standard input is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv);

// Path of an executable of this build (build/bin/NAME).
std::string BinaryPath(const std::string& name);

// The id of a process of this host that is gone: a child that ended and
// was reaped (until the id is given again).
int GonePid();

}  // namespace tessera::testing

#endif  // TESSERA_TESTS_SUPPORT_RUN_PROCESS_H_
