#include "tests/support/mpi_job.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace tessera::testing {

std::vector<std::string> TransportOptions() {
  std::string line;
  if (const char* chosen = getenv("TESSERA_TRANSPORT")) {
    line = chosen;
    if (line == "default") line.clear();
  } else {
    std::ifstream file(TESSERA_SOURCE_DIR "/scripts/transport.args");
    std::getline(file, line);
  }
  std::vector<std::string> options;
  std::istringstream words(line);
  for (std::string word; words >> word;) options.push_back(word);
  return options;
}

ProcessResult RunJob(const std::vector<std::string>& controllerArgs,
                     const std::vector<std::string>& serverArgs, int timeoutSeconds,
                     const std::vector<std::string>& mpirunOptions,
                     const std::vector<std::string>& wrapper) {
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {"/usr/bin/timeout", "-k", "5", std::to_string(timeoutSeconds),
                           "mpirun", "--oversubscribe"});
  const std::vector<std::string> transport = TransportOptions();
  argv.insert(argv.end(), transport.begin(), transport.end());
  argv.insert(argv.end(), mpirunOptions.begin(), mpirunOptions.end());
  argv.push_back("-n");
  argv.push_back("1");
  argv.push_back(BinaryPath("TesseraController"));
  argv.insert(argv.end(), controllerArgs.begin(), controllerArgs.end());
  argv.insert(argv.end(), {":", "-n", "1", BinaryPath("Tessera")});
  argv.insert(argv.end(), serverArgs.begin(), serverArgs.end());
  return RunProcess(argv);
}

int LeftoverProcesses() {
  const ProcessResult r =
      RunProcess({"/usr/bin/pgrep", "-c", "-f", std::string(TESSERA_BIN_DIR) + "/"});
  return r.out.empty() ? 0 : std::stoi(r.out);
}

std::set<std::string> OurNamesIn(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  const std::regex openMpi("^(sem\\.|vader|ucx|mpi|ompi|pmix|open_mpi)");
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !std::regex_search(name, openMpi)) names.insert(name);
  }
  closedir(dir);
  return names;
}

std::string MakeScratchDirectory() {
  char pattern[] = "/tmp/tessera-job-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::string();
  return std::string(pattern) + "/";
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void JobDirectoryTest::SetUp() {
  dir_ = MakeScratchDirectory();
  ASSERT_FALSE(dir_.empty());
  for (const std::string& sub : subdirectories_) mkdir((dir_ + sub).c_str(), 0755);
}

void JobDirectoryTest::TearDown() {
  EXPECT_EQ(LeftoverProcesses(), 0);
  RunProcess({"/bin/rm", "-rf", dir_});
}

std::string JobDirectoryTest::Read(const std::string& name) const {
  std::ifstream in(dir_ + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tessera::testing
