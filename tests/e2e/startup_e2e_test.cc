// Start-up and shutdown of a whole job under mpirun: the reference
// controller, the GRCS and two LRCSs, real processes on this host.
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mpi_job.h"

namespace tessera {
namespace {

using testing::Count;
using testing::RunJob;

class StartupJobTest : public testing::JobDirectoryTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    JobDirectoryTest::SetUp();
    std::ofstream(dir_ + "job.conf") << "# two local servers, no workers\n"
                                     << "-host localhost tessera.exe -sharedRCmode " << GetParam()
                                     << "\n   tessera -sharedRCmode " << GetParam() << "\n";
  }
  // The GRCS's command line; mode 4 keeps its rasters in the GRCS's
  // directory, which it must have.
  std::vector<std::string> Grcs() const {
    std::vector<std::string> grcs = {"-sharedRCmode", std::to_string(GetParam())};
    if (GetParam() == 4) grcs.insert(grcs.end(), {"-GRCSdir", dir_});
    return grcs;
  }
};

TEST_P(StartupJobTest, StartsServesAndEndsEveryProcess) {
  const std::string mode = std::to_string(GetParam());
  const auto r = RunJob({"--config", dir_ + "job.conf", "--jobs", "2", "--job-seconds", "5.5"}, Grcs());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string& out = r.out;
  EXPECT_EQ(Count(out, " ********************* GLOBAL RASTER SERVER STARTED ************************* \n"), 1);
  EXPECT_EQ(Count(out, " ********************* LOCAL RASTER SERVER 1 STARTED ************************ \n"), 1);
  EXPECT_EQ(Count(out, " ********************* LOCAL RASTER SERVER 2 STARTED ************************ \n"), 1);
  // mpirun forwards each process's lines as they come, so only whole lines
  // of one process stand together.
  EXPECT_EQ(Count(out, " **************************************************************************** \n"), 3);
  EXPECT_EQ(Count(out, "TesseraController: GRCS on "), 1);
  EXPECT_NE(out.find(", sharing mode " + mode + "\n"), std::string::npos);
  // One at once, then one about every 5 seconds over the 11 seconds of jobs,
  // counted at the end; a healthy run's are not shown one by one.
  for (const char* lrcs : {"1", "2"}) {
    const std::string said = std::string("TesseraController: LRCS ") + lrcs + " sent ";
    const std::size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    const int alive = std::atoi(out.c_str() + at + said.size());
    EXPECT_GE(alive, 2) << out;
    EXPECT_LE(alive, 4) << out;
  }
  EXPECT_EQ(Count(out, "alive message from LRCS "), 0) << out;
  EXPECT_EQ(Count(out, "TesseraController: job 1 ended\n"), 1);
  EXPECT_EQ(Count(out, "TesseraController: job 2 ended\n"), 1);
  EXPECT_EQ(Count(out, "GRCS :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(out, "LRCS::1 :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(out, "LRCS::2 :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(out, "TesseraController: run ended\n"), 1);
  EXPECT_EQ(r.err.find("Initialization Failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartupJobTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

class StartupFailureTest : public StartupJobTest {};

TEST_P(StartupFailureTest, AbortFlagEndsTheGrcsStartUp) {
  const auto r = RunJob({"--config", dir_ + "job.conf", "--abort-startup"}, Grcs());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "GLOBAL RASTER SERVER STARTED"), 0);
  EXPECT_EQ(Count(r.out, "GRCS :: Terminating TIDE Mode \n"), 1);
  // The LRCSs hear of the failed job through their verdict.
  EXPECT_EQ(Count(r.out, "LRCS::1 :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(r.out, "LRCS::2 :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(r.out, "job 1 ended"), 0);
}

TEST_P(StartupFailureTest, FailedVerdictEndsTheLrcsStartUp) {
  const auto r = RunJob({"--config", dir_ + "job.conf", "--fail-init"}, Grcs());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "GLOBAL RASTER SERVER STARTED"), 1);
  EXPECT_EQ(Count(r.out, "LRCS::1 :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(r.out, "LRCS::2 :: Terminating TIDE Mode \n"), 1);
  EXPECT_EQ(Count(r.out, "GRCS :: Terminating TIDE Mode \n"), 1);
  // The handshake took place, so no LRCS reports a failure of its own.
  EXPECT_EQ(r.err.find("Initialization Failed"), std::string::npos);
}

TEST_P(StartupFailureTest, UnreadableConfigurationEndsTheJob) {
  const auto r = RunJob({"--config", dir_ + "missing.conf"}, Grcs(), 60);
  EXPECT_NE(r.out.find("Controller: Error in opening worker conf file " + dir_ + "missing.conf \n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Count(r.out, "GLOBAL RASTER SERVER STARTED"), 0);
  EXPECT_NE(r.exitCode, 124);  // ended by the abort, not by the time limit
}

INSTANTIATE_TEST_SUITE_P(Modes, StartupFailureTest, ::testing::Values(4));

// A cache directory that the mode needs and that is missing is named once,
// at start, with the option that sets it; the run goes on.
struct DirectoryCase {
  const char* name;
  int mode;
  const char* lrcsDirs;  // the server line's directory options; "@" is the job's directory
  const char* grcsDir;   // the GRCS's -GRCSdir, or "" for none
  std::vector<const char*> messages;  // each exactly once on standard error; "@" as above
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class MissingDirectoryTest : public testing::JobDirectoryTest,
                             public ::testing::WithParamInterface<DirectoryCase> {
 protected:
  MissingDirectoryTest() : JobDirectoryTest({"local", "global"}) {}
  std::string Expand(const std::string& text) const {
    std::string out;
    for (char c : text) out += c == '@' ? dir_ : std::string(1, c);
    return out;
  }
};

// A cache directory the mode needs and cannot use fails that server's
// start-up, and with it the job's: no job runs, the status says so, and
// the line that names the directory comes once.
TEST_P(MissingDirectoryTest, IsNamedOnceAtStartAndTheJobDoesNotRun) {
  const DirectoryCase& c = GetParam();
  // The LRCS runs in the job's directory, where no ./RCSTemp/ exists.
  std::ofstream(dir_ + "job.conf") << "-host localhost -wdir " << dir_ << " tessera.exe -sharedRCmode "
                                   << c.mode << " " << Expand(c.lrcsDirs) << "\n";
  std::vector<std::string> grcs = {"-sharedRCmode", std::to_string(c.mode)};
  if (*c.grcsDir != '\0') grcs.insert(grcs.end(), {"-GRCSdir", Expand(c.grcsDir)});
  const auto r = RunJob({"--config", dir_ + "job.conf"}, grcs);
  EXPECT_EQ(r.exitCode == 0, c.messages.empty()) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "TesseraController: run ended\n"), 1) << r.out;
  EXPECT_EQ(Count(r.out, "TesseraController: nothing was run: "), c.messages.empty() ? 0 : 1) << r.out;
  for (const char* message : c.messages) EXPECT_EQ(Count(r.err, Expand(message)), 1) << r.err;
  EXPECT_EQ(Count(r.err, "cache directory"), static_cast<int>(c.messages.size())) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingDirectoryTest,
    ::testing::Values(
        DirectoryCase{"AllThere", 7, "-LRCSdir @local -GRCSdir @global", "@global", {}},
        DirectoryCase{"MemoryOnlyNeedsNone", 1, "", "", {}},
        DirectoryCase{"LocalMissing", 2, "-LRCSdir @gone", "",
                      {"Tessera: LRCS 1: the local cache directory @gone/ cannot be used (No such "
                       "file or directory); make it before the job starts or name another with "
                       "-LRCSdir\n"}},
        DirectoryCase{"GlobalNotGivenAndStagingMissing", 5, "", "@gone",
                      {"Tessera: LRCS 1: the local cache directory ./RCSTemp/ cannot be used",
                       "Tessera: LRCS 1: sharing mode 5 needs a global cache directory; name it "
                       "with -GRCSdir\n",
                       "Tessera: GRCS: the global cache directory @gone/ cannot be used (No such "
                       "file or directory)"}},
        DirectoryCase{"GrcsAloneWithoutDirectory", 4, "", "",
                      {"Tessera: GRCS: sharing mode 4 needs a global cache directory; name it "
                       "with -GRCSdir\n"}}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessera
