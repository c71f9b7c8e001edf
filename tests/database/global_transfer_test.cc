// The transfer work of an LRCS that shares the global cache, one item at a
// time, on real files in real directories.
#include "database/global_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/database/database_fixture.h"

namespace tessera {
namespace {

using testing::DatabaseTest;
using testing::MakeRequest;
using testing::Role;

class GlobalTransferTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    char pattern[] = "/tmp/tessera-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = std::string(pattern) + "/";
    mkdir((root_ + "local").c_str(), 0755);
    mkdir((root_ + "global").c_str(), 0755);
    settings_.lrcsDir = root_ + "local/";
    settings_.grcsDir = root_ + "global/";
    settings_.rasterLog = std::tmpfile();
  }
  void TearDown() override {
    DatabaseTest::TearDown();
    std::system(("rm -rf " + root_).c_str());
  }
  void Put(const std::string& path, const std::string& bytes) { std::ofstream(root_ + path) << bytes; }
  bool Present(const std::string& path) { return access((root_ + path).c_str(), F_OK) == 0; }
  std::string Log() {
    std::fflush(settings_.rasterLog);
    std::rewind(settings_.rasterLog);
    std::string text;
    for (int c; (c = std::fgetc(settings_.rasterLog)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }
  // Worker 1 asks for `key`, new to the GRCS too, and commits to make it.
  void CommittedHere(const std::string& key) {
    GrcsWillAnswer(FIRSTOCCUR);
    Dispatch(ACQUIRE, key, 1, 1);
    SentToGrcs();
    GrcsWillAnswer(CREATE);
    EXPECT_EQ(Dispatch(COMMIT, key, 1, 1, 10).at(0).record.requestType, CREATE);
    SentToGrcs();
  }
  // ... and makes it.
  void MadeHere(const std::string& key) {
    CommittedHere(key);
    Put("local/" + key + "_R", "raster");
    Put("local/" + key + "_M", "mpa");
    Dispatch(CREATE, key, 1, 1);
  }
  // Workers 2 and 3 wait for `key`, which another LRCS is making.
  void WaitedForHere(const std::string& key) {
    GrcsWillAnswer(CREATINGATGRCS);
    EXPECT_TRUE(Dispatch(ACQUIRE, key, 5, 2).empty());
    SentToGrcs();
    EXPECT_TRUE(Dispatch(ACQUIRE, key, 6, 3).empty());  // parked here, not forwarded
    EXPECT_TRUE(SentToGrcs().empty());
  }
  std::string root_;
};

TEST_F(GlobalTransferTest, CopyToTheGlobalDirectoryIsAnnounced) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  MadeHere("k");
  auto item = db_->writeQueue->Take();
  writeRasterToGRCS(*db_, *item);
  EXPECT_TRUE(Present("global/k_R"));
  EXPECT_TRUE(Present("global/k_M"));
  EXPECT_TRUE(Present("local/k_R"));  // the local directory keeps its copy in mode 6
  const auto sent = SentToGrcs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record.requestType, CREATE);
  EXPECT_EQ(sent[0].record.workerRank, 4);
  EXPECT_EQ(sent[0].record.surface, -1);
  EXPECT_EQ(Entry("k")->copiesInFlight, 0);
  EXPECT_NE(Log().find("\nWrote cached raster to GRCS\tXObjNum: 41,\tKeyHash: k"), std::string::npos);
}

TEST_F(GlobalTransferTest, ARasterAlreadyInTheGlobalDirectoryIsNotOverwritten) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  Put("global/k_R", "older");
  Put("global/k_M", "older");
  MadeHere("k");
  auto item = db_->writeQueue->Take();
  ::testing::internal::CaptureStderr();
  writeRasterToGRCS(*db_, *item);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nCopy Raster File To GRCS Failed Error Code = 17\n"
            "Tessera: copying " + root_ + "local/k_R to " + root_ + "global/k_R: File exists (error 17)\n"
            "\nCopy MPA File To GRCS Failed, Error Code =  17 \n"
            "Tessera: copying " + root_ + "local/k_M to " + root_ + "global/k_M: File exists (error 17)\n");
  std::ifstream in(root_ + "global/k_R");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "older");
  const auto sent = SentToGrcs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record.requestType, ABORT);
  EXPECT_NE(Log().find("\nCould not Write cached raster to GRCS\tXObjNum: 41,\tKeyHash: k"), std::string::npos);
  EXPECT_EQ(Entry("k")->copiesInFlight, 0);
}

// When only one of a raster's two files could be copied (the other exists
// there already, or the disk is full), the one this copy made goes again:
// half a raster in the global directory would be found by readers, who
// open the MPA file first, and would block the key there for good.
TEST_F(GlobalTransferTest, AHalfCopiedRasterLeavesNothingOfItsOwnInTheGlobalDirectory) {
  const struct {
    const char* there;  // the file in the global directory before the copy
    const char* other;  // the other one, which the copy makes and must remove
  } cases[] = {{"k_R", "k_M"}, {"k_M", "k_R"}};
  for (const auto& c : cases) {
    Start(Role::kLrcs, D_LRCS_AND_GRCS);
    std::system(("rm -f " + root_ + "global/* " + root_ + "local/*").c_str());
    Put(std::string("global/") + c.there, "older");
    MadeHere("k");
    auto item = db_->writeQueue->Take();
    ::testing::internal::CaptureStderr();
    writeRasterToGRCS(*db_, *item);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Present(std::string("global/") + c.there)) << c.there;  // not ours to remove
    EXPECT_FALSE(Present(std::string("global/") + c.other)) << c.there;
    const auto sent = SentToGrcs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].record.requestType, ABORT);
  }
}

TEST_F(GlobalTransferTest, FetchFromTheGlobalDirectoryAnswersEveryWaiter) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  WaitedForHere("k");
  Put("global/k_R", "raster");
  Put("global/k_M", "mpa");
  DispatchFromGrcs(MakeRequest(RASTERAVAIL, "k", 5, 9));  // the GRCS's notice
  auto item = db_->readQueue->Take();
  readRasterFromGRCS(*db_, *item);
  const auto replies = testing::Drain(MPI_COMM_SELF);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.record.requestType, ACQUIREFROMDISK);
    EXPECT_STREQ(r.record.keyHash, "k");
  }
  EXPECT_EQ(replies[0].record.workerRank, 2);
  EXPECT_EQ(replies[0].record.jobId, 5);
  EXPECT_EQ(replies[1].record.workerRank, 3);
  EXPECT_EQ(replies[1].record.jobId, 6);
  EXPECT_TRUE(Present("local/k_R"));
  EXPECT_EQ(Entry("k")->state, RasterCached);
  EXPECT_TRUE(Entry("k")->onDisk);
  EXPECT_EQ(RasterCount(), 1u);
  EXPECT_NE(Log().find("\nRead cached raster from GRCS\tXObjNum: 42,\tKeyHash: k JObid= 5"), std::string::npos);
}

TEST_F(GlobalTransferTest, AMissingGlobalFileAbortsTheRequesterAndEveryWaiter) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  WaitedForHere("k");
  DispatchFromGrcs(MakeRequest(RASTERAVAIL, "k", 5, 9));
  auto item = db_->readQueue->Take();
  ::testing::internal::CaptureStderr();
  readRasterFromGRCS(*db_, *item);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nCopy RASTER  File from GRCS Failed. Error 2 KeyHash = k\n"
            "Tessera: copying " + root_ + "global/k_R to " + root_ +
                "local/k_R: No such file or directory (error 2)\n");
  const auto replies = testing::Drain(MPI_COMM_SELF);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].record.requestType, ABORT);
  EXPECT_EQ(replies[1].record.requestType, ABORT);
  EXPECT_EQ(Entry("k")->state, RasterAborted);
  EXPECT_FALSE(Entry("k")->onDisk);
}

TEST_F(GlobalTransferTest, AFetchMissingItsMpaFileLeavesNoRasterFileBehind) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  WaitedForHere("k");
  Put("global/k_R", "raster");  // and no k_M
  DispatchFromGrcs(MakeRequest(RASTERAVAIL, "k", 5, 9));
  auto item = db_->readQueue->Take();
  ::testing::internal::CaptureStderr();
  readRasterFromGRCS(*db_, *item);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nCopy MPA  File from GRCS Failed. Error 2 KeyHash = k\n"
            "Tessera: copying " + root_ + "global/k_M to " + root_ +
                "local/k_M: No such file or directory (error 2)\n");
  EXPECT_EQ(testing::Drain(MPI_COMM_SELF).size(), 2u);
  EXPECT_FALSE(Present("local/k_R"));  // a later fetch of k is not blocked by it
}

TEST_F(GlobalTransferTest, ACommitmentEndedWithItsJobIsAnnouncedToTheGrcs) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  CommittedHere("k");
  Command(JOBEND, 1);
  EXPECT_EQ(Entry("k"), nullptr);
  const auto sent = SentToGrcs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record.requestType, ABORT);
  EXPECT_STREQ(sent[0].record.keyHash, "k");
  EXPECT_EQ(sent[0].record.jobId, 1);
}

TEST_F(GlobalTransferTest, AWorkersAbortIsAnnouncedToTheGrcsThatAcceptedTheCommitment) {
  Start(Role::kLrcs, M_LRCS_AND_GRCS);
  GrcsWillAnswer(FIRSTOCCUR);
  Dispatch(ACQUIRE, "k", 1, 1);
  SentToGrcs();
  GrcsWillAnswer(CREATE);
  EXPECT_EQ(Dispatch(COMMIT, "k", 1, 1, 10).at(0).record.requestType, CREATE);
  SentToGrcs();
  Dispatch(ABORT, "k", 1, 1);
  const auto sent = SentToGrcs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record.requestType, ABORT);
  EXPECT_EQ(sent[0].record.workerRank, 4);
  Dispatch(ABORT, "k", 1, 1);  // announced once
  EXPECT_TRUE(SentToGrcs().empty());
}

TEST_F(GlobalTransferTest, ARasterThatCannotBeWrittenIsAbortedAtTheGrcs) {
  Start(Role::kLrcs, M_LRCS_AND_GRCS);
  CommittedHere("k");
  WorkerMakesSegments("k", 64);
  {
    // The worker's metadata claims more raster bytes than its segment holds.
    RasterMetadata m{};
    m.lineBytes = 1000;
    m.lineCount = 1;
    SegmentView block = workerSegments_[2]->Map(SegmentAccess::kReadWrite);
    std::memcpy(block.data(), &m, sizeof(m));
  }
  Dispatch(CREATE, "k", 1, 1);
  auto item = db_->writeQueue->Take();
  ::testing::internal::CaptureStderr();
  writeRasterToGRCS(*db_, *item);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Cannot Write Raster File to Disk, Error code = 22", 0), 0u);
  const auto sent = SentToGrcs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record.requestType, ABORT);  // the GRCS's waiters are released
  EXPECT_FALSE(Present("local/k_R"));
  EXPECT_EQ(Entry("k")->copiesInFlight, 0);
}

TEST_F(GlobalTransferTest, ShutdownLetsTheThreadsFinishWhatIsQueued) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS, /*transferThreads=*/true);
  // Everything forwarded is read before the writer starts announcing.
  for (const char* key : {"a", "b", "c"}) CommittedHere(key);
  for (const std::string key : {"a", "b", "c"}) {
    Put("local/" + key + "_R", "raster");
    Put("local/" + key + "_M", "mpa");
    Dispatch(CREATE, key, 1, 1);
  }
  Command(SHUTDOWN);
  db_.reset();  // joins the threads
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_TRUE(Present(std::string("global/") + key + "_R")) << key;
    EXPECT_FALSE(Present(std::string("local/") + key + "_R")) << key;  // deleted at shutdown
  }
  const auto sent = SentToGrcs();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.record.requestType, CREATE);
}

}  // namespace
}  // namespace tessera
