// A worker killed in the middle of a job, under mpirun --enable-recovery:
// the servers bring it back, it finishes its share, and nobody waits for
// the raster it had promised to make.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "common/server_settings.h"
#include "tests/support/mpi_job.h"

namespace tessera {
namespace {

using testing::Count;
using testing::RunJob;

// What is in /dev/shm apart from Open MPI's own files.
std::set<std::string> ShmLeftovers() { return testing::OurNamesIn("/dev/shm"); }

constexpr const char* kWorkerIds = "3,7";

class CrashTest : public testing::JobDirectoryTest, public ::testing::WithParamInterface<int> {
 protected:
  CrashTest() : JobDirectoryTest({"local", "global"}) {}

  // Two workers; in every mode but 4 an LRCS, logging to lrcs.log, serves them.
  // Their controller knows them by their positions, 0 and 1; their LRCS by
  // the ids 3 and 7, as a controller may choose (the GRCS of mode 4 knows
  // them by position alone).
  void WriteConfiguration(int mode) {
    const std::string worker = testing::BinaryPath("MarblehearthWorker");
    std::ofstream conf(dir_ + "job.conf");
    if (mode != 4) {
      conf << "tessera.exe -sharedRCmode " << mode << " -LRCSdir " << dir_ << "local -tesseralog "
           << dir_ << "lrcs.log";
      if (mode & 4) conf << " -GRCSdir " << dir_ << "global";
      conf << "\n";
    }
    conf << worker << "\n" << worker << "\n";
  }
};

TEST_P(CrashTest, KilledWorkerIsBroughtBackAndTheJobFinishes) {
  const int mode = GetParam();
  WriteConfiguration(mode);
  // In odd modes the controller tells the LRCS of the crash before the GRCS.
  std::vector<std::string> controller = {"--config", dir_ + "job.conf", "--jobs", "2", "--render-ms", "2",
                                         "--grcs-dir", dir_ + "global", "--crash-worker", "1",
                                         "--crash-after", "10", "--worker-ids", kWorkerIds};
  if (mode % 2 == 1) controller.push_back("--report-crash-to-lrcs-first");
  const auto r = RunJob(controller,
                        {"-sharedRCmode", std::to_string(mode), "-GRCSdir", dir_ + "global"}, 120,
                        {"--enable-recovery"});
  // The GRCS's abort after a crash carries code 0; anything else (a server
  // that died, a sanitizer's report) fails the run.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "TesseraController: worker 1 (process "), 1) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "TesseraController: worker 1 restarted in job 1"), 1) << r.out << r.err;
  // The raster the killed worker had promised was aborted and made again.
  const std::string id = mode == GRCS ? "1" : "7";  // of the killed worker, at its server
  EXPECT_EQ(Count(r.err, "Tessera: worker " + id + " crashed before making 1 raster(s); they are aborted"), 1)
      << r.err;
  EXPECT_EQ(Count(r.out, "(1 again after a failed maker)"), 2) << r.out;  // job 1 and the summary
  EXPECT_EQ(Count(r.out, "every raster was made once in its job: yes"), 1) << r.out;
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  EXPECT_EQ(Count(r.out, "TesseraController: run ended"), 1) << r.out;
  // After a crash the GRCS ends the job with a barrier and an abort, which
  // ends the controller waiting behind the barrier.
  EXPECT_EQ(Count(r.out, "GRCS :: Terminating TIDE Mode \n"), 1) << r.out;
  EXPECT_EQ(Count(r.out, "the GRCS did not end the job"), 0) << r.out;
  if (mode != 4) {
    EXPECT_EQ(Count(Read("lrcs.log"), ">>>>> Local Raster Server ReConnect Port with Worker 7 <<<<<"), 2);
  }
  EXPECT_TRUE(ShmLeftovers().empty()) << *ShmLeftovers().begin();
}

// A worker killed from outside the job: the controller notices that its
// process is gone and has it brought back like an injected crash. No reply
// on its way to the dead worker may hold a server meanwhile.
TEST_P(CrashTest, WorkerKilledFromOutsideIsNoticedAndBroughtBack) {
  const int mode = GetParam();
  WriteConfiguration(mode);
  const std::string worker = testing::BinaryPath("MarblehearthWorker");
  // The log of the server the workers talk to shows the job under way.
  const std::string log = mode == GRCS ? "grcs.log" : "lrcs.log";
  const std::vector<std::string> grcs = {"-sharedRCmode", std::to_string(mode), "-GRCSdir",
                                         dir_ + "global", "-tesseralog", dir_ + "grcs.log"};
  testing::ProcessResult r;
  std::atomic<bool> ended{false};
  std::thread job([&] {
    r = RunJob({"--config", dir_ + "job.conf", "--jobs", "2", "--render-ms", "20", "--grcs-dir",
                dir_ + "global", "--worker-ids", kWorkerIds},
               grcs, 120, {"--enable-recovery"});
    ended = true;
  });
  // Once the job is under way (rasters are being cached), kill the newest worker.
  while (!ended && Count(Read(log), ": Cached\t") < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended) {
    job.join();
    FAIL() << "the job ended before a worker could be killed: " << r.out << r.err;
  }
  const auto pids = testing::RunProcess({"/usr/bin/pgrep", "-n", "-f", worker});
  ASSERT_FALSE(pids.out.empty());
  testing::RunProcess({"/bin/kill", "-9", pids.out.substr(0, pids.out.find('\n'))});
  job.join();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, " ended during job 1\n"), 1) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "restarted in job 1"), 1) << r.out;
  EXPECT_EQ(Count(r.out, "every raster was made once in its job: yes"), 1) << r.out;
  EXPECT_EQ(Count(r.out, " 0 verification failures"), 3) << r.out;
  EXPECT_EQ(Count(r.out, "the GRCS did not end the job"), 0) << r.out;
  EXPECT_TRUE(ShmLeftovers().empty()) << *ShmLeftovers().begin();
}

// A whole job killed while its LRCS held rasters in shared memory leaves
// them behind; the next job's LRCS on the host reclaims them all.
TEST_F(CrashTest, WhatAKilledJobLeftInSharedMemoryIsGoneAfterTheNext) {
  ASSERT_TRUE(ShmLeftovers().empty()) << "a test before this one left " << *ShmLeftovers().begin();
  WriteConfiguration(M_LRCS);
  const std::vector<std::string> grcs = {"-sharedRCmode", "1"};
  testing::ProcessResult first;
  std::atomic<bool> ended{false};
  std::thread job([&] {
    first = RunJob({"--config", dir_ + "job.conf", "--jobs", "2", "--render-ms", "20"}, grcs, 120);
    ended = true;
  });
  while (!ended && Count(Read("lrcs.log"), ": Cached\t") < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ended) << "the job ended before it could be killed: " << first.out << first.err;
  // Every process of the job at once, as a killed job goes.
  testing::RunProcess({"/usr/bin/pkill", "-9", "-f", "^" + testing::BinaryPath("Tessera") + " "});
  testing::RunProcess({"/usr/bin/pkill", "-9", "-f", testing::BinaryPath("MarblehearthWorker")});
  testing::RunProcess({"/usr/bin/pkill", "-9", "-f", testing::BinaryPath("TesseraController")});
  job.join();
  const std::set<std::string> left = ShmLeftovers();
  EXPECT_FALSE(left.empty()) << "a killed LRCS holding rasters left nothing: nothing to reclaim";

  std::remove((dir_ + "lrcs.log").c_str());
  const auto second = RunJob({"--config", dir_ + "job.conf", "--jobs", "1"}, grcs, 120);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(Count(second.err, "Tessera: LRCS 1 reclaimed "), 1) << second.err;
  EXPECT_TRUE(ShmLeftovers().empty()) << *ShmLeftovers().begin();
}

// The LRCS alone killed in the middle of a job: Open MPI ends the rest of
// the job, workers with segments they had made and not yet handed over
// among them. The next job's LRCS reclaims what the LRCS held and what the
// workers had made, from their records: nothing of the first job remains.
TEST_F(CrashTest, NothingOfAJobWhoseLrcsWasKilledRemainsAfterTheNext) {
  ASSERT_TRUE(ShmLeftovers().empty()) << "a test before this one left " << *ShmLeftovers().begin();
  WriteConfiguration(M_LRCS);
  const std::vector<std::string> grcs = {"-sharedRCmode", "1"};
  std::atomic<bool> ended{false};
  std::thread job([&] {
    RunJob({"--config", dir_ + "job.conf", "--jobs", "3", "--pages", "200", "--distinct-objects",
            "2000", "--worker-ids", kWorkerIds},
           grcs, 120);
    ended = true;
  });
  while (!ended && Count(Read("lrcs.log"), ": Cached\t") < 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(ended) << "the job ended before its LRCS could be killed";
  testing::RunProcess({"/usr/bin/pkill", "-9", "-f", "^" + testing::BinaryPath("Tessera") + " .*-LRCSdir"});
  job.join();

  std::remove((dir_ + "lrcs.log").c_str());
  const auto second = RunJob({"--config", dir_ + "job.conf", "--jobs", "1"}, grcs, 120);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(Count(second.err, "Tessera: LRCS 1 reclaimed "), 1) << second.err;
  EXPECT_TRUE(ShmLeftovers().empty()) << *ShmLeftovers().begin();
}

// A worker killed after its last report, while another still works, is
// not waited for at the end of the run: the controller tells only the
// workers that still run that it is over, and the LRCS ends without it.
TEST_F(CrashTest, AWorkerKilledAfterItsLastReportDoesNotHoldTheEnd) {
  WriteConfiguration(M_LRCS);
  testing::ProcessResult r;
  std::atomic<bool> ended{false};
  // One page: worker 0 renders it, slowly; worker 1 has none, reports at
  // once and waits for the end of the run.
  std::thread job([&] {
    r = RunJob({"--config", dir_ + "job.conf", "--jobs", "1", "--pages", "1", "--render-ms", "300",
                "--worker-ids", "5,2"},
               {"-sharedRCmode", "1"}, 120, {"--enable-recovery"});
    ended = true;
  });
  while (!ended && Count(Read("lrcs.log"), ": Cached\t") < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended) {
    job.join();
    FAIL() << "the job ended before a worker could be killed: " << r.out << r.err;
  }
  // Worker 1, the idle one, was spawned last.
  const auto pids = testing::RunProcess({"/usr/bin/pgrep", "-n", "-f", testing::BinaryPath("MarblehearthWorker")});
  ASSERT_FALSE(pids.out.empty());
  testing::RunProcess({"/bin/kill", "-9", pids.out.substr(0, pids.out.find('\n'))});
  job.join();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "TesseraController: worker 1 (process "), 1) << r.out;
  EXPECT_EQ(Count(r.out, " ended after its last report"), 1) << r.out;
  EXPECT_EQ(Count(r.out, "TesseraController: run ended"), 1) << r.out;
  EXPECT_EQ(Count(r.out, "LRCS::1 :: Terminating TIDE Mode"), 1) << r.out << r.err;
  EXPECT_TRUE(ShmLeftovers().empty()) << *ShmLeftovers().begin();
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tessera
