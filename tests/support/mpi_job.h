// Runs a whole job under mpirun, as a user would: the reference controller
// as rank 0 and the GRCS beside it, on this host.
#ifndef TESSERA_TESTS_SUPPORT_MPI_JOB_H_
#define TESSERA_TESTS_SUPPORT_MPI_JOB_H_

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace tessera::testing {

// The mpirun options of the transport the README names
// (scripts/transport.args); TESSERA_TRANSPORT in the environment replaces
// them ("default": Open MPI's own choice).
std::vector<std::string> TransportOptions();

// mpirun -n 1 TesseraController <controllerArgs> : -n 1 Tessera <serverArgs>,
// ended after `timeoutSeconds`; `wrapper` (a command and its arguments, for
// example prlimit and limits) runs the whole job when given.
ProcessResult RunJob(const std::vector<std::string>& controllerArgs,
                     const std::vector<std::string>& serverArgs, int timeoutSeconds = 120,
                     const std::vector<std::string>& mpirunOptions = {},
                     const std::vector<std::string>& wrapper = {});

// Processes of this build's executables still running.
int LeftoverProcesses();

// The names in a directory but Open MPI's and UCX's own files (of /dev/shm):
// what a job of ours left there.
std::set<std::string> OurNamesIn(const std::string& directory);

// A fresh directory under /tmp, with a trailing '/'.
std::string MakeScratchDirectory();

// Number of times `part` occurs in `text`.
int Count(const std::string& text, const std::string& part);

// A job's scratch directory with the given subdirectories, removed after
// the test, which also checks that the job left no process behind.
class JobDirectoryTest : public ::testing::Test {
 protected:
  explicit JobDirectoryTest(std::vector<std::string> subdirectories = {})
      : subdirectories_(std::move(subdirectories)) {}
  void SetUp() override;
  void TearDown() override;
  // The content of a file in the directory.
  std::string Read(const std::string& name) const;

  std::string dir_;

 private:
  std::vector<std::string> subdirectories_;
};

}  // namespace tessera::testing

#endif  // TESSERA_TESTS_SUPPORT_MPI_JOB_H_
