// Whole print jobs under mpirun: the reference controller, the GRCS, an
// LRCS and two reference workers asking for the same rasters at the same
// time, in each sharing mode that needs no global cache.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/mpi_job.h"

namespace tessera {
namespace {

using testing::Count;
using testing::RunJob;

// Entries of a directory, "." and ".." aside.
int EntriesIn(const std::string& dir, const std::regex& pattern = std::regex(".*")) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && std::regex_match(name, pattern)) ++n;
  }
  closedir(d);
  return n;
}

// The reference worker's segment names.
const std::regex kRasterSegment("R[0-9a-f]{16}_[RMD]");

class JobTest : public testing::JobDirectoryTest {
 protected:
  JobTest() : JobDirectoryTest({"local", "global"}) {}
  void TearDown() override {
    EXPECT_EQ(EntriesIn("/dev/shm", kRasterSegment), 0);
    JobDirectoryTest::TearDown();
  }

  // One LRCS with two workers (mode 4: the workers alone).
  testing::ProcessResult Run(int mode, const std::string& lrcsOptions = "",
                             std::vector<std::string> controllerOptions = {}) {
    const std::string worker = testing::BinaryPath("MarblehearthWorker");
    std::ofstream conf(dir_ + "job.conf");
    if (mode != 4) {
      conf << "-host localhost tessera.exe -sharedRCmode " << mode << " -LRCSdir " << dir_
           << "local -tesseralog " << dir_ << "lrcs.log " << lrcsOptions << "\n";
    }
    conf << worker << "\n" << worker << "\n";
    conf.close();
    std::vector<std::string> controller = {"--config", dir_ + "job.conf", "--jobs", "2",
                                           "--render-ms", "3", "--grcs-dir", dir_ + "global"};
    controller.insert(controller.end(), controllerOptions.begin(), controllerOptions.end());
    return RunJob(controller, {"-sharedRCmode", std::to_string(mode), "-GRCSdir", dir_ + "global",
                               "-tesseralog", dir_ + "grcs.log"},
                  120, {}, wrapper_);
  }

  std::vector<std::string> wrapper_;  // runs the job, when set

};

class ModeTest : public JobTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModeTest, EveryRasterIsMadeOnceAndEveryByteVerified) {
  const int mode = GetParam();
  // Both workers start with the same object (the document's letterhead) at
  // the same moment; with a slow render one of them waits for the other's.
  // Their LRCS knows them by ids their controller chose, not by position, and
  // the jobs are numbered from -1.
  const auto r = Run(mode, "", {"--render-ms", "10", "--worker-ids", "9,0", "--first-job-id", "-1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "every raster was made once in its job: yes"), 1) << r.out;
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;  // two jobs and the summary
  EXPECT_EQ(Count(r.out, " 0 rendered alone after ABORT"), 3) << r.out;
  const bool memory = mode & 1;
  EXPECT_EQ(Count(r.out, memory ? "0 read from disk" : "0 read from memory"), 3) << r.out;
  EXPECT_EQ(Count(r.out, "TesseraController: run ended"), 1);
  // Job end and shutdown left no raster behind.
  EXPECT_EQ(EntriesIn(dir_ + "local"), 0);
  EXPECT_EQ(EntriesIn(dir_ + "global"), 0);
  const std::string log = Read(mode == 4 ? "grcs.log" : "lrcs.log");
  EXPECT_GT(Count(log, ": Cached\tXObjNum: "), 0);
  EXPECT_GT(Count(log, ": Retrieved           XObjNum: "), 0);
  EXPECT_GT(Count(log, ",Waiting Worker:"), 0) << "no worker waited for a raster being made";
  EXPECT_EQ(Count(log, " Deleted Rasters for Job "), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

// Refused commitments are rendered alone, each its raster made again outside
// the cache: the LRCS says why once, and the verdict is no, with the reason.
TEST_F(JobTest, RefusedCommitsAreRenderedAloneWithinTheMemoryBudget) {
  const auto r = Run(1, "-maxsharedrastercache 200000");
  // The job did not do what it was asked, and says so last.
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "TesseraController: the run ends with status 1: rasters were made more "
                         "than once, or outside the cache (see above)\n"),
            1)
      << r.out;
  EXPECT_EQ(Count(r.out, " 0 rendered alone after ABORT"), 0) << r.out;
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  EXPECT_EQ(Count(r.err, "Tessera: LRCS 1: the shared-memory budget (-maxsharedrastercache 200000 "
                         "bytes) is full: "),
            1)
      << r.err;
  EXPECT_EQ(Count(r.out, " whose commitment was answered ABORT (refused by their server for its "
                         "memory budget -maxsharedrastercache, which it says, or "
                         "the raster they waited for was aborted by its maker or could not be "
                         "loaded)"),
            3)  // two jobs and the run
      << r.out;
  EXPECT_EQ(Count(r.out, "every raster was made once in its job: NO"), 1) << r.out;
}

// A hard limit of open files far below the segments the LRCS holds (three
// per raster): a cached raster costs it no descriptor, so every raster is
// still made once and none is refused, in memory alone and with disk.
TEST_F(JobTest, AHostsCacheIsNotBoundedByOpenFiles) {
  wrapper_ = {"/usr/bin/prlimit", "--nofile=256:256"};
  for (int mode : {1, 3}) {
    const auto r = Run(mode, "", {"--pages", "120", "--distinct-objects", "600", "--render-ms", "0"});
    EXPECT_EQ(r.exitCode, 0) << "mode " << mode << r.out << r.err;
    EXPECT_EQ(Count(r.err, "open files"), 0) << r.err;
    EXPECT_EQ(Count(r.err, "cannot be"), 0) << r.err;
    EXPECT_EQ(Count(r.out, " 0 rendered alone after ABORT"), 3) << r.out;
    EXPECT_EQ(Count(r.out, "every raster was made once in its job: yes"), 1) << r.out;
    EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  }
}

// A job long enough for the controller's progress line: drawn when the
// output reaches a terminal (here the pseudo-terminal of script(1)), never
// in a pipe.
TEST_F(JobTest, ProgressLineShowsOnATerminalOnly) {
  const std::vector<std::string> longJob = {"--jobs",          "1",   "--pages",     "40",
                                            "--objects-per-page", "10", "--distinct-objects", "300",
                                            "--render-ms",     "20"};
  const auto piped = Run(1, "", longJob);
  EXPECT_EQ(piped.exitCode, 0) << piped.out << piped.err;
  EXPECT_EQ(Count(piped.out, "pages done"), 0) << piped.out;

  std::string command = "timeout -k 5 120 mpirun --oversubscribe ";
  for (const std::string& option : testing::TransportOptions()) command += option + " ";
  command += "-n 1 " +
                        testing::BinaryPath("TesseraController") + " --config " + dir_ + "job.conf";
  for (const std::string& option : longJob) command += " " + option;
  command += " : -n 1 " + testing::BinaryPath("Tessera") + " -sharedRCmode 1";
  const auto onTerminal = testing::RunProcess({"/usr/bin/script", "-qec", command, "/dev/null"});
  EXPECT_EQ(onTerminal.exitCode, 0) << onTerminal.out << onTerminal.err;
  EXPECT_GT(Count(onTerminal.out, "TesseraController: job 1: "), 2) << onTerminal.out;
  EXPECT_GT(Count(onTerminal.out, " of 40 pages done"), 0) << onTerminal.out;
  // Each drawing is wiped (or drawn over) before anything else is written.
  EXPECT_EQ(Count(onTerminal.out, " pages done"), Count(onTerminal.out, " pages done\r\033[K"))
      << onTerminal.out;
}

TEST_F(JobTest, AnySourceRequestIsAnsweredOnItsOwnTag) {
  const auto r = Run(2, "", {"--any-source", "--probe-any-source", "probe-key"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "LRCS 1 answered the any-source request with FIRSTOCCUR on tag 23, xObjNum 0"),
            1)
      << r.out;
}

}  // namespace
}  // namespace tessera
