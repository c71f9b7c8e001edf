// A server killed, or stopped, at a moment of the job, under mpirun
// --enable-recovery: the job loses its cache for a while, never a page. The
// controller says which server was lost and when, and ends the run with
// status 3; a lost LRCS is started again and serves its workers from the
// cache; nothing of the lost server is left behind.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/server_settings.h"
#include "tests/support/mpi_job.h"

namespace tessera {
namespace {

using testing::Count;

enum class Server { kLrcs, kGrcs };
enum class Moment {
  kStart,     // as soon as it serves, before any raster is made
  kMidJob,    // with rasters made in the first job
  kJobEnd,    // as the first job's end is carried out
  kShutdown,  // once the last job has ended, as the run's end is carried out
};

struct LossCase {
  const char* name;
  int mode;
  Server server;
  Moment moment;
  bool stop;  // SIGSTOP instead of SIGKILL
  int lrcsNumber = 1;  // the number the controller gives the LRCS
};

const LossCase kCases[] = {
    {"Mode1LrcsKilledMidJob", 1, Server::kLrcs, Moment::kMidJob, false},
    {"Mode2LrcsKilledAtStart", 2, Server::kLrcs, Moment::kStart, false},
    {"Mode3LrcsKilledAtJobEnd", 3, Server::kLrcs, Moment::kJobEnd, false},
    {"Mode5LrcsKilledMidJob", 5, Server::kLrcs, Moment::kMidJob, false},
    {"Mode6LrcsKilledAtShutdown", 6, Server::kLrcs, Moment::kShutdown, false},
    {"Mode7LrcsKilledMidJob", 7, Server::kLrcs, Moment::kMidJob, false},
    // The controller chooses LRCS numbers: the GRCS is told the server line.
    {"Mode7LrcsNumbered9KilledMidJob", 7, Server::kLrcs, Moment::kMidJob, false, 9},
    {"Mode1LrcsStoppedMidJob", 1, Server::kLrcs, Moment::kMidJob, true},
    {"Mode2GrcsKilledMidJob", 2, Server::kGrcs, Moment::kMidJob, false},
    {"Mode4GrcsKilledMidJob", 4, Server::kGrcs, Moment::kMidJob, false},
    {"Mode5GrcsKilledAtStart", 5, Server::kGrcs, Moment::kStart, false},
    {"Mode6GrcsKilledAtJobEnd", 6, Server::kGrcs, Moment::kJobEnd, false},
    {"Mode7GrcsKilledMidJob", 7, Server::kGrcs, Moment::kMidJob, false},
    {"Mode5GrcsStoppedMidJob", 5, Server::kGrcs, Moment::kMidJob, true},
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

constexpr int kJobs = 3;

class ServerLossTest : public testing::JobDirectoryTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  ServerLossTest() : JobDirectoryTest({"local", "global"}) {}

  void WriteConfiguration(int mode) {
    const std::string worker = testing::BinaryPath("MarblehearthWorker");
    std::ofstream conf(dir_ + "job.conf");
    if (mode != GRCS) {
      conf << "tessera.exe -sharedRCmode " << mode << " -LRCSdir " << dir_ << "local -tesseralog "
           << dir_ << "lrcs.log";
      if (mode & kGlobalBit) conf << " -GRCSdir " << dir_ << "global";
      conf << "\n";
    }
    conf << worker << "\n" << worker << "\n";
  }

  // Whether the log of the server to be lost shows the moment.
  bool MomentCame(Moment moment, const std::string& log) const {
    const std::string text = Read(log);
    switch (moment) {
      case Moment::kStart:
        return Count(text, ">>>>> Local Raster Server Log <<<<<") + Count(text, ">>>>> Global Raster Server Log <<<<<") > 0;
      case Moment::kMidJob:
        return Count(text, ": Cached\t") >= 20;
      case Moment::kJobEnd:
        return Count(text, " End of job : ") >= 1;
      case Moment::kShutdown:
        return Count(text, " End of job : " + std::to_string(kJobs)) >= 1;
    }
    return false;
  }
};

TEST_P(ServerLossTest, TheJobGoesOnWithoutItsCacheAndEndsSayingSo) {
  const LossCase c = GetParam();
  WriteConfiguration(c.mode);
  const bool lrcs = c.server == Server::kLrcs;
  // The moment shows in the LRCS's log (the GRCS of modes 1 to 3 logs no
  // raster).
  const std::string log = c.mode != GRCS ? "lrcs.log" : "grcs.log";
  testing::ProcessResult r;
  std::atomic<bool> ended{false};
  std::thread job([&] {
    r = testing::RunJob({"--config", dir_ + "job.conf", "--jobs", std::to_string(kJobs), "--pages", "60",
                         "--distinct-objects", "200", "--render-ms", "4", "--grcs-dir", dir_ + "global",
                         "--status-file", dir_ + "status", "--lrcs-numbers", std::to_string(c.lrcsNumber)},
                        {"-sharedRCmode", std::to_string(c.mode), "-GRCSdir", dir_ + "global",
                         "-tesseralog", dir_ + "grcs.log"},
                        120, {"--enable-recovery"});
    ended = true;
  });
  while (!ended && !MomentCame(c.moment, log)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (ended) {
    job.join();
    FAIL() << "the job ended before its server could be lost: " << r.out << r.err;
  }
  // The server's process: an LRCS's command line names its directory, the
  // GRCS's its log.
  const std::string pattern = "^" + testing::BinaryPath("Tessera") + (lrcs ? " .*-LRCSdir" : " .*grcs\\.log");
  const auto pids = testing::RunProcess({"/usr/bin/pgrep", "-f", pattern});
  ASSERT_FALSE(pids.out.empty());
  const int pid = std::stoi(pids.out);
  kill(pid, c.stop ? SIGSTOP : SIGKILL);
  job.join();

  // Every job ended and the run with it, well before the timeout.
  EXPECT_NE(r.exitCode, 124) << r.out << r.err;
  for (int n = 1; n <= kJobs; ++n) {
    EXPECT_EQ(Count(r.out, "TesseraController: job " + std::to_string(n) + " ended\n"), 1) << r.out << r.err;
  }
  EXPECT_EQ(Count(r.out, " 0 verification failures"), kJobs + 1) << r.out;
  EXPECT_EQ(Count(r.out, "TesseraController: run ended"), 1) << r.out << r.err;
  const std::string number = std::to_string(c.lrcsNumber);
  const std::string lost = (lrcs ? "LRCS " + number + " (process " : "the GRCS (process ") + std::to_string(pid) + ")" +
                           (lrcs ? " on " : "");
  // At the run's end the kill may come after the server did its last part
  // (its board withdrawn): then nothing was lost, and the run says so.
  if (c.moment == Moment::kShutdown && Count(r.out, "TesseraController: " + lost) == 0) {
    EXPECT_EQ(Count(r.out, "LRCS::" + number + " :: Terminating TIDE Mode"), 1) << r.out;
    EXPECT_EQ(Read("status"), "0\n") << r.out;
    return;
  }
  // Which server, how, and the status that says so.
  EXPECT_EQ(Count(r.out, "TesseraController: " + lost), 1) << r.out << r.err;
  EXPECT_EQ(Count(r.out, c.stop ? " stopped answering (" : " died "), 2) << r.out;
  EXPECT_EQ(Count(r.out, "TesseraController: the run ends with status 3: a server was lost: "), 1) << r.out;
  EXPECT_EQ(Read("status"), "3\n");
  // A lost LRCS is started again while there is a job to serve, and
  // serves its workers from the cache.
  if (lrcs && c.moment != Moment::kShutdown) {
    EXPECT_EQ(Count(r.out, "TesseraController: LRCS " + number + " restarted on "), 1) << r.out << r.err;
    EXPECT_EQ(Count(r.err, ": connected to the new LRCS " + number + " on "), 2) << r.err;
    if (c.mode & kGlobalBit) {
      EXPECT_EQ(Count(r.err, "Tessera: LRCS " + number + " is lost; "), 1) << r.err;
    }
  }
  if (!lrcs && (c.mode & kGlobalBit) != 0 && c.mode != GRCS) {
    EXPECT_EQ(Count(r.err, "Tessera: LRCS " + number + ": the GRCS is lost; this server serves its host alone"), 1)
        << r.err;
  }
  // Nothing of it is left: no segment, board or counters in /dev/shm, no
  // raster in the directories.
  const std::set<std::string> shm = testing::OurNamesIn("/dev/shm");
  EXPECT_TRUE(shm.empty()) << *shm.begin();
  for (const char* directory : {"local", "global"}) {
    const std::set<std::string> left = testing::OurNamesIn(dir_ + directory);
    EXPECT_TRUE(left.empty()) << directory << ": " << left.size() << " files, " << *left.begin();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerLossTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera
