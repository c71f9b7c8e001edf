// Whole print jobs with the global cache: the GRCS and two LRCSs on this
// host, each LRCS with its own local directory and worker, both sharing one
// global directory.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/mpi_job.h"

namespace tessera {
namespace {

using testing::Count;
using testing::RunJob;

class GlobalJobTest : public testing::JobDirectoryTest, public ::testing::WithParamInterface<int> {
 protected:
  GlobalJobTest() : JobDirectoryTest({"local1", "local2", "global"}) {}

  testing::ProcessResult Run(int mode, const std::vector<std::string>& grcsOptions = {},
                             int jobs = 2) {
    const std::string worker = testing::BinaryPath("MarblehearthWorker");
    std::ofstream conf(dir_ + "job.conf");
    for (int lrcs = 1; lrcs <= 2; ++lrcs) {
      conf << "-host localhost tessera.exe -sharedRCmode " << mode << " -LRCSdir " << dir_ << "local"
           << lrcs << " -GRCSdir " << dir_ << "global -tesseralog " << dir_ << "lrcs" << lrcs
           << ".log\n"
           << worker << "\n";
    }
    conf.close();
    std::vector<std::string> grcs = {"-sharedRCmode", std::to_string(mode), "-GRCSdir",
                                     dir_ + "global", "-tesseralog", dir_ + "grcs.log"};
    grcs.insert(grcs.end(), grcsOptions.begin(), grcsOptions.end());
    return RunJob({"--config", dir_ + "job.conf", "--jobs", std::to_string(jobs), "--render-ms", "3"},
                  grcs);
  }

  // Two LRCSs of one host in a memory mode contend for segment names: what
  // one holds, the other's workers cannot store again ("File exists") nor
  // the other load, and they render it alone. The verdict then says no, and
  // that this was why; nothing is made twice through the cache.
  static void ExpectMadeOnceButForContention(const testing::ProcessResult& r) {
    const std::string& out = r.out;
    EXPECT_EQ(Count(out, " of them more than once"), Count(out, ", 0 of them more than once")) << out;
    if (Count(out, "every raster was made once in its job: yes") == 1) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      return;
    }
    EXPECT_NE(r.exitCode, 0) << out;  // made again: the job did not do all it was asked
    EXPECT_EQ(Count(out, "every raster was made once in its job: NO"), 1) << out;
    // The line after the run's counts says why.
    const std::size_t why = out.find('\n', out.find("TesseraController: summary: ")) + 1;
    const std::string line = out.substr(why, out.find('\n', why) - why);
    EXPECT_NE(line.find(" not stored by the worker that made them (in shared memory: File exists)"),
              std::string::npos) << line;
  }

  int Files(const std::string& sub) {
    DIR* d = opendir((dir_ + sub).c_str());
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
};

TEST_P(GlobalJobTest, EachRasterIsMadeOnceAcrossBothHostsServers) {
  const int mode = GetParam();
  const auto r = Run(mode);
  if (mode & 1) {
    ExpectMadeOnceButForContention(r);
  } else {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "every raster was made once in its job: yes"), 1) << r.out;
  }
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  if (!(mode & 1)) {
    EXPECT_EQ(Count(r.out, " 0 rendered alone after ABORT"), 3) << r.out << r.err;
  }
  const std::string grcsLog = Read("grcs.log");
  const std::string lrcsLogs = Read("lrcs1.log") + Read("lrcs2.log");
  // Every raster an LRCS wrote to the global directory, the GRCS took in.
  EXPECT_GT(Count(lrcsLogs, "\nWrote cached raster to GRCS\tXObjNum: "), 0);
  EXPECT_EQ(Count(lrcsLogs, "\nWrote cached raster to GRCS\tXObjNum: "),
            Count(grcsLog, ": Cached\tXObjNum: "));
  EXPECT_EQ(Count(lrcsLogs, "Could not Write"), 0);
  // The other LRCS's workers got them from there.
  EXPECT_GT(Count(lrcsLogs, "\nRead cached raster from GRCS\tXObjNum: "), 0) << lrcsLogs;
  EXPECT_GT(Count(grcsLog, ",LRCS-"), 0);
  // Shutdown deleted every copy.
  EXPECT_EQ(Files("global"), 0);
  EXPECT_EQ(Files("local1"), 0);
  EXPECT_EQ(Files("local2"), 0);
}

// With shared memory, two LRCSs on one host contend for the same segment
// names: a raster the other LRCS holds cannot be made or loaded again here,
// and is read from the local copy (mode 7) or rendered alone (mode 5). One
// LRCS per host, as in a real job, has no such contention.
INSTANTIATE_TEST_SUITE_P(Modes, GlobalJobTest, ::testing::Values(6, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

TEST_F(GlobalJobTest, MemoryOnlyLrcsOnOneHostRendersWhatItCannotLoad) {
  const auto r = Run(5);
  ExpectMadeOnceButForContention(r);
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  EXPECT_NE(r.out.find("CachedRaster::ReadFromDisk\t816\tFile exists \n"), std::string::npos);
  EXPECT_EQ(Files("global"), 0);
  EXPECT_EQ(Files("local1") + Files("local2"), 0);  // staging files are removed
}

TEST_F(GlobalJobTest, RetainedGlobalCacheServesTheNextRunAtOnce) {
  auto r = Run(6, {"-noDel"}, 1);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string database = Read("global/ServerDatabase");
  EXPECT_GT(Count(database, "\n"), 0);
  // The next run finds every raster cached: nothing is made again.
  r = Run(6, {"-noDel"}, 1);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 0 rasters made,"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 2) << r.out;
}

}  // namespace
}  // namespace tessera
