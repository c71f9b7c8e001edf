// JOBEND and SHUTDOWN cleanup, and the database file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "storage/raster_files.h"
#include "tests/database/database_fixture.h"

namespace tessera {
namespace {

using testing::DatabaseTest;
using testing::Role;

// A scratch cache directory, removed with its files afterwards.
class CacheDirTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    char pattern[] = "/tmp/tessera-cache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override {
    DatabaseTest::TearDown();
    std::system(("rm -rf " + dir_).c_str());
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + name) << "x"; }
  bool Present(const std::string& name) { return access((dir_ + name).c_str(), F_OK) == 0; }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A raster made by worker 1 of `job`, its files in the directory.
  void MakeOnDisk(const std::string& key, std::int32_t job, std::uint64_t size = 10) {
    Dispatch(ACQUIRE, key, job, 1);
    Dispatch(COMMIT, key, job, 1, size);
    Touch(key + "_R");
    Touch(key + "_M");
    Dispatch(CREATE, key, job, 1);
  }

  // An LRCS in mode 6 whose worker has just made raster `key` of job 1; its
  // copy to the global directory is queued.
  void StartGlobalLrcsWithCachedRaster(const std::string& key) {
    Start(Role::kLrcs, D_LRCS_AND_GRCS);
    GrcsWillAnswer(FIRSTOCCUR);
    Dispatch(ACQUIRE, key, 1, 1);
    SentToGrcs();
    Dispatch(CREATE, key, 1, 1);
  }

  std::string dir_;
};

TEST_F(CacheDirTest, JobEndDeletesOnlyWhatNoJobClaims) {
  settings_.lrcsDir = dir_;
  Start(Role::kLrcs, D_LRCS);
  MakeOnDisk("shared", 7);
  Dispatch(ACQUIRE, "shared", 8, 2);     // job 8 claims it too
  Dispatch(ACQUIRE, "seen", 7, 3);       // RasterFirstSeen: stays until shutdown
  Dispatch(ACQUIRE, "committed", 7, 1);  // committed, never made
  Dispatch(ACQUIRE, "committed", 7, 1);
  Dispatch(COMMIT, "committed", 7, 1, 5);
  Touch("ServerDatabase");
  ASSERT_EQ(TotalSize(), 15u);

  Command(JOBEND, 7);
  EXPECT_NE(Entry("shared"), nullptr);
  EXPECT_NE(Entry("seen"), nullptr);
  EXPECT_EQ(Entry("committed"), nullptr);
  EXPECT_EQ(TotalSize(), 10u);    // its size is taken off
  EXPECT_EQ(RasterCount(), 1u);   // a committed raster was never counted
  EXPECT_FALSE(Present("ServerDatabase"));
  EXPECT_TRUE(Present("shared_R"));
  EXPECT_EQ(ActiveJobs().count(7), 0u);

  Command(JOBEND, 8);
  EXPECT_EQ(Entry("shared"), nullptr);
  EXPECT_FALSE(Present("shared_R"));
  EXPECT_FALSE(Present("shared_M"));
  EXPECT_EQ(RasterCount(), 0u);
  EXPECT_NE(Entry("seen"), nullptr);

  EXPECT_FALSE(Command(SHUTDOWN).size());
  EXPECT_EQ(Rasters().size(), 0u);
  EXPECT_EQ(TotalSize(), 0u);
}

TEST_F(CacheDirTest, JobEndOfAnUnknownJobDeletesUnclaimedLoadedRasters) {
  settings_.grcsDir = dir_;
  Start(Role::kGrcs, GRCS);
  std::ofstream(dir_ + "ServerDatabase") << "a\nb\n";
  Touch("a_R");
  Touch("a_M");
  ReadDatabaseFile(dir_);
  Dispatch(ACQUIRE, "b", 3, 1);  // job 3 claims b
  Command(JOBEND, 99);
  EXPECT_EQ(Entry("a"), nullptr);
  EXPECT_NE(Entry("b"), nullptr);
  EXPECT_FALSE(Present("a_R"));
  EXPECT_EQ(RasterCount(), 0u);  // loaded rasters never go below zero
}

TEST_F(CacheDirTest, FailedFileDeletionsAreReportedAndTheEntryStillGoes) {
  settings_.lrcsDir = dir_;
  Start(Role::kLrcs, D_LRCS);
  MakeOnDisk("k", 1);
  DeleteFileAt(dir_ + "k_R");  // someone removed the raster file
  ::testing::internal::CaptureStderr();
  Command(JOBEND, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nDelete Raster File Failed xObjId = 41 keyHash = k\n"
            "Tessera: " + dir_ + "k_R: No such file or directory (error 2)\n");
  EXPECT_FALSE(Present("k_M"));
  EXPECT_EQ(Entry("k"), nullptr);
}

TEST_F(CacheDirTest, NoDelGrcsKeepsRastersAndWritesTheDatabaseFile) {
  settings_.grcsDir = dir_;
  settings_.deleteOnEnd = false;
  Start(Role::kGrcs, GRCS);
  for (const char* key : {"r1", "r2", "r3"}) MakeOnDisk(key, 1);
  Dispatch(ACQUIRE, "never-made", 1, 1);
  Command(JOBEND, 1);
  EXPECT_EQ(Rasters().size(), 4u);
  Command(SHUTDOWN);
  EXPECT_TRUE(Present("r1_R"));
  std::string file = Read("ServerDatabase");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);

  // The next run starts with them cached on disk.
  Start(Role::kGrcs, GRCS);
  ReadDatabaseFile(dir_);
  EXPECT_EQ(Rasters().size(), 3u);
  EXPECT_EQ(Entry("r2")->state, RasterCached);
  EXPECT_EQ(Entry("r2")->xObjNum, -1);
  EXPECT_EQ(TotalSize(), 0u);
  const auto replies = Dispatch(ACQUIRE, "r2", 5, 1);
  EXPECT_EQ(replies[0].record.requestType, ACQUIREFROMDISK);
}

// A database file that cannot be written whole (here it passes the file
// size limit, as a full disk cuts a file short) leaves the earlier file as
// it was rather than one whose last key is cut short, leaves no private
// copy behind, and says which file and why.
TEST_F(CacheDirTest, ADatabaseFileThatCannotBeWrittenWholeLeavesTheEarlierOne) {
  settings_.grcsDir = dir_;
  settings_.deleteOnEnd = false;
  Start(Role::kGrcs, GRCS);
  std::ofstream(dir_ + "ServerDatabase") << "kept-before\n";
  for (int i = 0; i < 400; ++i) MakeOnDisk("raster-key-number-" + std::to_string(i), 1);

  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 4096;  // the keys take 8 KB
  const auto handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  Command(SHUTDOWN);
  const std::string err = ::testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, handler);

  EXPECT_EQ(Read("ServerDatabase"), "kept-before\n");
  EXPECT_EQ(err, "Tessera: the database file " + dir_ +
                     "ServerDatabase cannot be written: File too large (error 27); the next run "
                     "will not know the rasters kept now\n");
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir_ + " | grep -v raster-key | grep -vx ServerDatabase)\"").c_str()), 0);
}

TEST_F(CacheDirTest, LrcsInGlobalModeDeletesEvenWithNoDel) {
  settings_.lrcsDir = dir_;
  settings_.deleteOnEnd = false;
  StartGlobalLrcsWithCachedRaster("k");
  // The writer thread's part: the copy ends.
  db_->writeQueue->Take();
  {
    MutexLock lock(&db_->copyMutex);
    --Entry("k")->copiesInFlight;
  }
  Command(JOBEND, 1);
  EXPECT_EQ(Entry("k"), nullptr);
  Command(SHUTDOWN);
  // Shutdown stops the reader first, then the writer.
  EXPECT_EQ(db_->readQueue->Take(), nullptr);
  EXPECT_EQ(db_->writeQueue->Take(), nullptr);
}

TEST_F(CacheDirTest, JobEndWaitsForARunningCopy) {
  settings_.lrcsDir = dir_;
  StartGlobalLrcsWithCachedRaster("k");
  std::atomic<bool> copyEnded{false};
  std::thread writer([&] {
    auto item = db_->writeQueue->Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    copyEnded = true;
    MutexLock lock(&db_->copyMutex);
    --item->entry->copiesInFlight;
    db_->copyDone.NotifyOne();
  });
  Command(JOBEND, 1);
  EXPECT_TRUE(copyEnded);  // the entry went only after its copy
  EXPECT_EQ(Entry("k"), nullptr);
  writer.join();
}

TEST_F(CacheDirTest, MemoryOnlyLrcsWithNoDelWritesAnEmptyFileAndReadsNone) {
  settings_.lrcsDir = dir_;
  settings_.deleteOnEnd = false;
  Start(Role::kLrcs, M_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  WorkerMakesSegments("k");
  Dispatch(CREATE, "k", 1, 1);
  WorkerReleasesSegments();
  Command(SHUTDOWN);
  EXPECT_EQ(Read("ServerDatabase"), "");
  db_.reset();
  EXPECT_FALSE(SharedSegment::Exists("k_R"));  // nothing left in /dev/shm
}

TEST_F(CacheDirTest, DatabaseFileReaderAcceptsAnySpacingAndSkipsNonKeys) {
  settings_.grcsDir = dir_;
  Start(Role::kGrcs, GRCS);
  std::ofstream(dir_ + "ServerDatabase")
      << "a\r\nb c\n\n  d\te\na\n" << std::string(36, 'x') << "\n../../etc/passwd\nf";
  ::testing::internal::CaptureStderr();
  ReadDatabaseFile(dir_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\", which is not a raster key"),
            std::string::npos);
  EXPECT_NE(err.find("../../etc/passwd"), std::string::npos);
  EXPECT_EQ(Rasters().size(), 6u);  // a, b, c, d, e, f; the repeated a once
  for (const char* key : {"a", "b", "c", "d", "e", "f"}) EXPECT_NE(Entry(key), nullptr) << key;
}

TEST_F(CacheDirTest, MissingOrEmptyDatabaseFileGivesAnEmptyDatabase) {
  settings_.grcsDir = dir_;
  Start(Role::kGrcs, GRCS);
  ReadDatabaseFile(dir_);
  std::ofstream(dir_ + "ServerDatabase") << "";
  ReadDatabaseFile(dir_);
  EXPECT_EQ(Rasters().size(), 0u);
}

TEST_F(CacheDirTest, GrcsDeletesTheFilesOfALateCopy) {
  settings_.grcsDir = dir_;
  Start(Role::kGrcs, M_LRCS_AND_GRCS);
  Touch("late_R");
  Touch("late_M");
  Dispatch(CREATE, "late", 42, 1);  // job 42 is not active here
  EXPECT_FALSE(Present("late_R"));
  EXPECT_FALSE(Present("late_M"));
  EXPECT_EQ(Rasters().size(), 0u);
}

TEST_F(CacheDirTest, LrcsWithoutLocalDirectoryDeletesFromTheDefaultOne) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  mkdir("RCSTemp", 0755);
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 1);
  Touch("RCSTemp/k_R");
  Touch("RCSTemp/k_M");
  Dispatch(CREATE, "k", 1, 1);
  Command(JOBEND, 1);
  EXPECT_FALSE(Present("RCSTemp/k_R"));
  EXPECT_FALSE(Present("RCSTemp/k_M"));
  ASSERT_EQ(chdir(previous), 0);
}

// Job ids are the controller's to choose, -1 among them: its end is one
// job's end, not a shutdown.
TEST_F(CacheDirTest, JobMinusOneEndsLikeAnyOther) {
  settings_.lrcsDir = dir_;
  Start(Role::kLrcs, D_LRCS);
  MakeOnDisk("minus", -1);
  MakeOnDisk("other", 2);
  Command(JOBEND, -1);
  EXPECT_EQ(Entry("minus"), nullptr);
  EXPECT_FALSE(Present("minus_R"));
  EXPECT_NE(Entry("other"), nullptr);
  EXPECT_TRUE(Present("other_R"));
  EXPECT_EQ(ActiveJobs().count(2), 1u);
}

// A worker killed while it wrote a raster's files leaves them under their
// unfinished names; when its crash is reported they go: only those of the
// rasters it was making, and only those of this host's processes that no
// longer exist. A live writer's, or one of another host sharing the
// directory, stay.
TEST_F(CacheDirTest, ACrashedWritersUnfinishedFilesGo) {
  settings_.lrcsDir = dir_;
  const std::string host = ThisHostName();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(getpid());
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);  // worker 1 makes k
  Dispatch(ACQUIRE, "k_R.new-h-5", 1, 2);
  Dispatch(COMMIT, "k_R.new-h-5", 1, 2, 10);  // worker 2, a key that looks like one
  const struct {
    std::string name;
    bool goes;
  } files[] = {
      {".k_R.new-" + host + "-" + dead, true},
      {".k_M.new-" + host + "-" + dead, true},
      {".k_R.new-" + host + "-" + live, false},      // a live writer of this host
      {".k_R.new-" + host + "x-" + dead, false},     // another host's
      {".k_R.new-" + dead, false},                    // no host
      {".k_R.new-h-5_R.new-" + host + "-" + dead, false},  // of key "k_R.new-h-5"
      {".k_R.new-" + host + "-", false},
      {".k_R.new-" + host + "-12x", false},
      {".other_R.new-" + host + "-" + dead, false},
  };
  for (const auto& file : files) Touch(file.name);
  ::testing::internal::CaptureStderr();
  Command(WORKERCRASHED, 0, 1);
  ::testing::internal::GetCapturedStderr();
  for (const auto& file : files) EXPECT_EQ(Present(file.name), !file.goes) << file.name;
}

}  // namespace
}  // namespace tessera
