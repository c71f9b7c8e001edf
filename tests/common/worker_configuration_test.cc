// The worker configuration file, read without spawning anything.
#include "common/worker_configuration.h"

#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/spawn_tables.h"

namespace tessera {
namespace {

struct Case {
  const char* name;
  std::string file;
  int workerLimit;
  bool ok;
  int servers;
  int workers;
  std::string output;  // what the reader printed, time stamps removed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string WithoutStamps(std::string out) {
  // "[HH:MM:SS] " is 11 characters at the start of each line.
  std::string result;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(start, end - start + 1);
    if (line.size() > 11 && line[0] == '[' && line[9] == ']') line = line.substr(11);
    result += line;
    start = end + 1;
  }
  return result;
}

class WorkerConfigurationTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    ClearSpawnTables();
    unlink(path_.c_str());
  }
  bool Read(const std::string& content, int limit, std::string* output) {
    std::ofstream(path_) << content;
    ::testing::internal::CaptureStdout();
    const bool ok = ReadWorkerConfiguration(path_, limit);
    *output = WithoutStamps(::testing::internal::GetCapturedStdout());
    for (std::size_t at; (at = output->find(path_)) != std::string::npos;) {
      output->replace(at, path_.size(), "/tmp/tessera-conf-PID");
    }
    return ok;
  }
  std::string path_ = "/tmp/tessera-conf-" + std::to_string(getpid());
};

TEST_P(WorkerConfigurationTest, Reads) {
  const Case& c = GetParam();
  std::string output;
  EXPECT_EQ(Read(c.file, c.workerLimit, &output), c.ok);
  EXPECT_EQ(static_cast<int>(lrcsEntries.size()), c.servers);
  EXPECT_EQ(static_cast<int>(workerEntries.size()), c.workers);
  EXPECT_EQ(output, c.output);
}

const char* const kWorker = "/opt/bin/MarblehearthWorker";

std::string Lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// The line after a parsing error: the file, the line and why.
std::string Line1(const std::string& why) {
  return "Controller: Error in worker conf file /tmp/tessera-conf-PID, line 1: " + why + " \n";
}
const std::string kPrograms =
    "a server line names tessera.exe, a worker line a program whose name holds Marblehearth and "
    "Worker (or TIDE)";
std::string NoProgramIn(const std::string& token) {
  return "it names no program: \"" + token + "\" is no program's name this file knows; " + kPrograms +
         ", after the line's -key value pairs";
}
std::string TooMany(const std::string& token) {
  return "\"" + token + "\" is one argument too many: a server line takes at most 63, a worker line 62";
}

std::string Args(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " a" + std::to_string(i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerConfigurationTest,
    ::testing::Values(
        Case{"CommentsOnly", "# one\n% two\n   # after blanks\n\n   \n", 4, true, 0, 0, ""},
        Case{"ServerAndWorkerLines",
             "-host node01 tessera.exe -sharedRCmode 3\n-host node01 " + std::string(kWorker) +
                 " x y\n",
             4, true, 1, 1, ""},
        Case{"CapitalisedServerToken", "TESSERA.EXE -sharedRCmode 2\nTessera -sharedRCmode 2\n", 4,
             true, 2, 0, ""},
        Case{"WindowsWorkerToken", "C:\\bin\\MarblehearthTIDE.exe\n", 4, true, 0, 1, ""},
        Case{"BrindleLineIsDiscarded", "-host n brindle.exe -foo bar\nBRINDLE\n", 4, true, 0, 0, ""},
        Case{"WorkerLimit", Lines(kWorker, 6), 4, true, 0, 4,
             "Controller: The Maximum number of workers was limited to 4 from the 6 requested\n"
             "Controller: the worker line(s) on line(s) 5, 6 of /tmp/tessera-conf-PID were dropped: a job "
             "runs at most as many workers as the GRCS's host has processors (4); the job goes on with "
             "the first 4\n"},
        Case{"DirectoryBeforeServerTokenIsMalformed",
             "-host node01 C:\\bin\\tessera.exe -sharedRCmode 3\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key = -sharedRCmode Value = 3 \n" +
                 Line1(NoProgramIn("C:\\bin\\tessera.exe") +
                       " (the server is named tessera.exe alone, with no folder)")},
        // The misspelt program is named, not the key before it.
        Case{"MisspeltServer", "-host h tesera.exe -sharedRCmode 2 -LRCSdir /x\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key = -LRCSdir Value = /x \n" +
                 Line1(NoProgramIn("tesera.exe"))},
        Case{"MisspeltWorker", "-host h MarbleheartWorker\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key = -host Value = MarbleheartWorker \n" +
                 Line1(NoProgramIn("MarbleheartWorker"))},
        Case{"ServerBudgetThatIsNoSize", "tessera.exe -sharedRCmode 1 -maxsharedrastercache 2T\n", 4, false, 0,
             0,
             "Controller: Error in worker conf file /tmp/tessera-conf-PID: the server line on line 1 has "
             "-maxsharedrastercache \"2T\", which is no size: give bytes, or a number with K, M or G "
             "(powers of 1024), as in 2G \n"},
        Case{"ValueWithoutKey", "node01 tessera.exe\n", 4, false, 0, 0,
             "Controller: Error in setting value of a key in MPI_Info_set, Key =  Value = node01 \n" +
                 Line1("\"node01\" comes before any -key, and names no program: " + kPrograms)},
        Case{"NoExecutable", "-host node01\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key = -host Value = node01 \n" +
                 Line1("it names no program: " + kPrograms)},
        Case{"TwoExecutablesOnOneLine", "tessera.exe tessera.exe\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key =  Value = tessera.exe \n" +
                 Line1("\"tessera.exe\" is a second program on the line; a line runs one")},
        Case{"ThirtyThirdServerLine", Lines("tessera.exe -sharedRCmode 1", 33), 4, false, 32, 0,
             "Controller: Error in worker conf file: more than 32 server lines \n"},
        Case{"HundredTwentyNinthWorkerLine", Lines(kWorker, 129), 200, false, 0, 128,
             "Controller: Error in worker conf file: more than 128 worker lines \n"},
        Case{"SixtyThreeServerArguments", "tessera.exe" + Args(63) + "\n", 4, true, 1, 0, ""},
        Case{"SixtyFourServerArguments", "tessera.exe" + Args(64) + "\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key =  Value = a63 \n" + Line1(TooMany("a63"))},
        Case{"SixtyThreeWorkerArguments", std::string(kWorker) + Args(63) + "\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key =  Value = a62 \n" + Line1(TooMany("a62"))},
        Case{"ExecutableOf260Characters",
             "/" + std::string(240, 'd') + "/MarblehearthWorker-x\n", 4, false, 0, 0,
             "Controller: Error in parsing worker conf file, Key =  Value = /" +
                 std::string(240, 'd') + "/MarblehearthWorker-x \n" +
                 Line1("the program's name is 262 characters long; at most 259 are taken")},
        Case{"LineOf2048Characters", "tessera.exe" + std::string(2037, ' ') + "\n", 4, false, 0, 0,
             "Controller: Error in worker conf file /tmp/tessera-conf-PID: line 1 is longer than "
             "2047 characters \n"},
        Case{"CrLfLines", "tessera.exe -sharedRCmode 1\r\n# c\r\n", 4, true, 1, 0, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(WorkerConfigurationTest, EntriesHoldInfoArgumentsAndCommand) {
  std::string output;
  ASSERT_TRUE(Read("# the job\n-host node01 tessera.exe -sharedRCmode 3\n"
                   "-host node01 -wdir /tmp /a/MarblehearthWorker one -tideon two\n"
                   "/b/MarblehearthTIDE\n",
                   8, &output));
  ASSERT_EQ(lrcsEntries.size(), 1u);
  EXPECT_EQ(lrcsEntries[0].argv, (std::vector<std::string>{"-sharedRCmode", "3"}));
  char value[64];
  int flag = 0;
  MPI_Info_get(lrcsEntries[0].info, "host", sizeof(value) - 1, value, &flag);
  ASSERT_TRUE(flag);
  EXPECT_STREQ(value, "node01");
  ASSERT_EQ(workerEntries.size(), 2u);
  EXPECT_EQ(workerEntries[0].argv, (std::vector<std::string>{"-tideon", "one", "two"}));
  MPI_Info_get(workerEntries[0].info, "wdir", sizeof(value) - 1, value, &flag);
  EXPECT_STREQ(value, "/tmp");
  EXPECT_EQ(workerEntries[0].precedingServer, 0);
  EXPECT_EQ(workerCommand, "/b/MarblehearthTIDE");  // the last worker line's executable
}

// Every server runs the GRCS's mode: a server line in another one (or in
// none) would hang the job, and one with an option no server knows would
// end its LRCS far from the line: the file is refused, naming the line.
TEST_F(WorkerConfigurationTest, AServerLineTheGrcsCannotRunIsRefused) {
  const struct {
    const char* file;
    bool ok;
    const char* output;
  } cases[] = {
      {"tessera.exe -sharedRCmode 5\ntessera.exe -LRCSdir /x -sharedRCmode 5\n", true, ""},
      {"# two\n\ntessera.exe -sharedRCmode 2 -LRCSdir /x\n", false,
       "Controller: Error in worker conf file /tmp/tessera-conf-PID: the server line on line 3 runs "
       "in sharing mode 2, the GRCS in mode 5; every server of a job must run the GRCS's mode \n"},
      {"tessera.exe -LRCSdir /x\n", false,
       "Controller: Error in worker conf file /tmp/tessera-conf-PID: the server line on line 1 runs "
       "in sharing mode none, the GRCS in mode 5; every server of a job must run the GRCS's mode \n"},
      {"tessera.exe -sharedRCmode 5x\n", false,
       "Controller: Error in worker conf file /tmp/tessera-conf-PID: the server line on line 1 runs "
       "in sharing mode 5x, the GRCS in mode 5; every server of a job must run the GRCS's mode \n"},
      {"tessera.exe -sharedRCmode 5 -noDel -LRCSDir /x\n", false,
       "Controller: Error in worker conf file /tmp/tessera-conf-PID: the server line on line 1 has "
       "the unknown option -LRCSDir \n"},
      // The GRCS's global directory is /tmp/: the same directory by another
      // name, or one this host cannot see, passes; another one does not.
      {"tessera.exe -sharedRCmode 5 -GRCSdir /tmp\ntessera.exe -sharedRCmode 5 -GRCSdir /var/../tmp/\n"
       "tessera.exe -sharedRCmode 5 -GRCSdir /on/another/host\n",
       true, ""},
      {"# shared\ntessera.exe -sharedRCmode 5 -GRCSdir /var/tmp\n", false,
       "Controller: Error in worker conf file /tmp/tessera-conf-PID: the server line on line 2 has "
       "-GRCSdir /var/tmp, another directory than the GRCS's /tmp/; every server of a job shares the "
       "GRCS's global directory \n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_) << c.file;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ReadWorkerConfiguration(path_, 4, false, 5, "/tmp/"), c.ok) << c.file;
    std::string output = WithoutStamps(::testing::internal::GetCapturedStdout());
    for (std::size_t at; (at = output.find(path_)) != std::string::npos;) {
      output.replace(at, path_.size(), "/tmp/tessera-conf-PID");
    }
    EXPECT_EQ(output, c.output) << c.file;
    ClearSpawnTables();
  }
}

TEST_F(WorkerConfigurationTest, MissingFileFailsNamingIt) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadWorkerConfiguration("/nonexistent/worker.conf", 4));
  EXPECT_EQ(WithoutStamps(::testing::internal::GetCapturedStdout()),
            "Controller: Error in opening worker conf file /nonexistent/worker.conf \n");
}

}  // namespace
}  // namespace tessera
