// Create, commit and acquire, as whole flows of requests.
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/database/database_fixture.h"

namespace tessera {
namespace {

using testing::DatabaseTest;
using testing::MakeRequest;
using testing::Received;
using testing::Role;

std::int32_t Code(const std::vector<Received>& replies, size_t i = 0) {
  return replies.at(i).record.requestType;
}

TEST_F(DatabaseTest, OneLrcsInMemoryModeMakesEachRasterOnce) {
  Start(Role::kLrcs, M_LRCS);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 7, 1)), FIRSTOCCUR);      // W1
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 7, 2)), CREATE);          // W2
  EXPECT_EQ(Code(Dispatch(COMMIT, "k", 7, 2, 1000)), CREATE);     // W2 commits
  EXPECT_EQ(TotalSize(), 1000u);
  EXPECT_TRUE(Dispatch(ACQUIRE, "k", 7, 3).empty());              // W3 parked
  WorkerMakesSegments("k");
  const auto created = Dispatch(CREATE, "k", 7, 2);               // W2 made it
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].record.workerRank, 3);  // the parked W3 first
  EXPECT_EQ(Code(created, 0), ACQUIRE);
  EXPECT_EQ(created[1].record.workerRank, 2);
  EXPECT_EQ(Code(created, 1), ACQUIRE);
  EXPECT_EQ(RasterCount(), 1u);
  // The maker may go: the server's hold keeps the segments for the others.
  WorkerReleasesSegments();
  EXPECT_TRUE(SharedSegment::Exists("k_R"));
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 7, 4)), ACQUIRE);         // W4 at once
  Command(SHUTDOWN);
  EXPECT_FALSE(SharedSegment::Exists("k_R"));
  EXPECT_FALSE(SharedSegment::Exists("k_M"));
  EXPECT_FALSE(SharedSegment::Exists("k_D"));
}

// Lets go of a worker's segment as the lifetime rule read before servers
// kept records: the exclusive lock alone, then the name removed. True when
// the name went.
bool ReleaseByTheEarlierRule(std::unique_ptr<SharedSegment> segment) {
  return flock(static_cast<int>(segment->nativeHandle()), LOCK_EX | LOCK_NB) == 0 &&
         shm_unlink(segment->name().c_str()) == 0;
}

// What a reader told ACQUIRE does: opens the three segments by name.
std::string ReadRaster(const std::string& key) {
  const auto raster = SharedSegment::Open(key + "_R");
  SharedSegment::Open(key + "_M");
  SharedSegment::Open(key + "_D");
  return reinterpret_cast<const char*>(raster->Map(SegmentAccess::kReadOnly).data());
}

// The LRCS holds a cached raster through its record, with no descriptor.
// Workers that let go by the earlier rule take nothing from the readers
// answered with them or just before: the raster's maker, with a reader
// parked on it released by the same CREATE, and a reader, with another
// answered just before it.
TEST_F(DatabaseTest, ReleasersByTheEarlierRuleTakeNothingFromReadersToldAcquire) {
  Start(Role::kLrcs, M_LRCS);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 7, 1)), FIRSTOCCUR);
  EXPECT_EQ(Code(Dispatch(COMMIT, "k", 7, 1, 1000)), CREATE);
  EXPECT_TRUE(Dispatch(ACQUIRE, "k", 7, 2).empty());  // parked
  WorkerMakesSegments("k");
  std::memcpy(workerSegments_[0]->Map(SegmentAccess::kReadWrite).data(), "made", 5);
  const auto created = Dispatch(CREATE, "k", 7, 1);
  ASSERT_EQ(created.size(), 2u);  // the parked reader and the maker, together
  for (auto& segment : workerSegments_) EXPECT_FALSE(ReleaseByTheEarlierRule(std::move(segment)));
  workerSegments_.clear();
  EXPECT_EQ(ReadRaster("k"), "made");  // the parked reader

  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 7, 3)), ACQUIRE);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 7, 4)), ACQUIRE);
  for (const char* suffix : {"_R", "_M", "_D"}) {
    EXPECT_FALSE(ReleaseByTheEarlierRule(SharedSegment::Open(std::string("k") + suffix)));  // reader 3
  }
  EXPECT_EQ(ReadRaster("k"), "made");  // reader 4
}

// The rasters kept open are the last ones handed out, so open descriptors
// stay flat whatever the cache holds. One handed out long before may lose
// its names to such a releaser: they are back before it is handed out
// again.
TEST_F(DatabaseTest, OnlyTheRastersHandedOutLastAreKeptOpen) {
  Start(Role::kLrcs, M_LRCS);
  const std::size_t rasters = RecentHandOuts::kRasters + 6;
  for (std::size_t i = 0; i < rasters; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(Code(Dispatch(ACQUIRE, key, 7, 1)), FIRSTOCCUR);
    EXPECT_EQ(Code(Dispatch(COMMIT, key, 7, 1, 100)), CREATE);
    WorkerMakesSegments(key);
    std::memcpy(workerSegments_[0]->Map(SegmentAccess::kReadWrite).data(), key.c_str(), key.size() + 1);
    EXPECT_EQ(Code(Dispatch(CREATE, key, 7, 1)), ACQUIRE);
    WorkerReleasesSegments();
  }
  EXPECT_EQ(db_->recentHandOuts.size(), RecentHandOuts::kRasters);
  EXPECT_EQ(SharedSegment::HeldCount(), 3 * RecentHandOuts::kRasters);

  for (const char* suffix : {"_R", "_M", "_D"}) {
    EXPECT_TRUE(ReleaseByTheEarlierRule(SharedSegment::Open(std::string("k0") + suffix)));
  }
  EXPECT_FALSE(SharedSegment::Exists("k0_R"));
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k0", 7, 2)), ACQUIRE);
  EXPECT_EQ(ReadRaster("k0"), "k0");
  // A job's end lets go of what it deleted, kept or not.
  Command(JOBEND, 7);
  EXPECT_EQ(db_->recentHandOuts.size(), 0u);
  EXPECT_EQ(SharedSegment::HeldCount(), 0u);
  EXPECT_FALSE(SharedSegment::Exists("k0_R"));
}

TEST_F(DatabaseTest, GrcsServingLrcsParksAndReleasesWithNotices) {
  Start(Role::kGrcs, M_LRCS_AND_GRCS);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 1, 1)), FIRSTOCCUR);  // LRCS 1
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 1, 2)), CREATE);      // LRCS 2
  EXPECT_EQ(Code(Dispatch(COMMIT, "k", 1, 2, 10)), CREATE);
  const auto parked = Dispatch(ACQUIRE, "k", 1, 1);
  EXPECT_EQ(Code(parked), CREATINGATGRCS);
  const auto second = Dispatch(COMMIT, "k", 1, 3, 10);  // a late committer is parked too
  EXPECT_EQ(Code(second), CREATINGATGRCS);
  const auto released = Dispatch(CREATE, "k", 1, 2);
  ASSERT_EQ(released.size(), 2u);
  for (const Received& r : released) {
    EXPECT_EQ(r.record.requestType, RASTERAVAIL);
    EXPECT_EQ(r.tag, TAG_GRCS_NOTICE);
  }
  EXPECT_EQ(released[0].record.workerRank, 1);
  EXPECT_EQ(released[1].record.workerRank, 3);
  EXPECT_TRUE(Entry("k")->onDisk);
}

TEST_F(DatabaseTest, GrcsReleasesParkedLrcsWithAbortOnTheNoticeTag) {
  Start(Role::kGrcs, D_LRCS_AND_GRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 1, 2)), CREATINGATGRCS);
  const auto released = Dispatch(ABORT, "k", 1, 1);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].record.requestType, ABORT);
  EXPECT_EQ(released[0].tag, TAG_GRCS_NOTICE);
}

TEST_F(DatabaseTest, MemoryBudgetRefusesCommitsThatWouldPassIt) {
  Start(Role::kLrcs, M_LRCS);
  Dispatch(ACQUIRE, "big", 1, 1);
  EXPECT_EQ(Code(Dispatch(COMMIT, "big", 1, 1, 2147483648ull - 648)), CREATE);
  for (const char* key : {"a", "b", "c"}) Dispatch(ACQUIRE, key, 1, 1);
  EXPECT_EQ(Code(Dispatch(COMMIT, "a", 1, 1, 1000)), ABORT);
  EXPECT_EQ(Entry("a")->state, RasterAborted);
  EXPECT_EQ(Code(Dispatch(COMMIT, "b", 1, 1, 648)), CREATE);
  EXPECT_EQ(TotalSize(), 2147483648ull);
  EXPECT_EQ(Code(Dispatch(COMMIT, "c", 1, 1, 1)), ABORT);
  // A size that would wrap the sum is refused too.
  EXPECT_EQ(Code(Dispatch(COMMIT, "a", 1, 1, ~0ull)), ABORT);
}

TEST_F(DatabaseTest, RecommittingAnAbortedRasterCountsItsSizeOnce) {
  Start(Role::kLrcs, M_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Code(Dispatch(COMMIT, "k", 1, 1, 1000)), CREATE);
    Dispatch(ABORT, "k", 1, 1);
  }
  EXPECT_EQ(TotalSize(), 1000u);
  Command(JOBEND, 1);
  EXPECT_EQ(TotalSize(), 0u);
}

TEST_F(DatabaseTest, LargeSizesAreCountedInFull) {
  Start(Role::kGrcs, GRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 5ull << 32);
  EXPECT_EQ(TotalSize(), 5ull << 32);
  Command(JOBEND, 1);
  EXPECT_EQ(TotalSize(), 0u);
}

TEST_F(DatabaseTest, MarksAreMergedPerJob) {
  Start(Role::kGrcs, GRCS);
  Dispatch(MakeRequest(ACQUIRE, "k", 1, 1, 0, 5, 9));
  auto replies = Dispatch(MakeRequest(ACQUIRE, "k", 1, 1, 0, 5, 9));
  EXPECT_EQ(replies[0].record.jobMarkA, 5);
  replies = Dispatch(MakeRequest(ACQUIRE, "k", 1, 1, 0, 7, 3));
  EXPECT_EQ(replies[0].record.jobMarkA, 7);
  EXPECT_EQ(replies[0].record.jobMarkB, 9);
  replies = Dispatch(MakeRequest(ACQUIRE, "k", 2, 1, 0, 1, 1));  // another job: its own marks
  EXPECT_EQ(replies[0].record.jobMarkA, 1);
  EXPECT_EQ(replies[0].record.jobMarkB, 1);
}

TEST_F(DatabaseTest, AbortAnswersEveryParkedRequesterWithItsOwnJobAndWorker) {
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);
  for (int w = 2; w <= 4; ++w) EXPECT_TRUE(Dispatch(ACQUIRE, "k", 10 * w, w).empty());
  const auto released = Dispatch(ABORT, "k", 1, 1);
  ASSERT_EQ(released.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(released[i].record.requestType, ABORT);
    EXPECT_EQ(released[i].record.workerRank, i + 2);
    EXPECT_EQ(released[i].record.jobId, 10 * (i + 2));
    EXPECT_EQ(released[i].tag, TAG_REQUEST);
  }
}

// The live counters follow every answer: each parked requester is counted
// parked once and answered once, whatever answers it (the raster made, its
// maker giving up, its maker's crash), and hits, firsts, makes and ABORTs
// land on the worker that had them; the controller's commands are no
// worker's.
TEST_F(DatabaseTest, LiveCountsFollowEveryAnswer) {
  Start(Role::kLrcs, D_LRCS);
  const auto worker = [this](std::int32_t id) -> const LiveCountValues& {
    for (const LiveCountClient& c : db_->counters.layout().clients) {
      if (c.used.load() != 0 && c.id == id) return c.counts;
    }
    ADD_FAILURE() << "no counts of worker " << id;
    return db_->counters.layout().total;
  };
  Dispatch(ACQUIRE, "made", 1, 1);
  Dispatch(COMMIT, "made", 1, 1, 10);
  EXPECT_TRUE(Dispatch(ACQUIRE, "made", 1, 2).empty());
  EXPECT_TRUE(Dispatch(ACQUIRE, "made", 1, 3).empty());
  EXPECT_EQ(db_->counters.layout().total.parkedNow.load(), 2);
  EXPECT_EQ(Dispatch(CREATE, "made", 1, 1).size(), 2u);  // both parked answered
  Dispatch(ACQUIRE, "given-up", 1, 1);
  Dispatch(COMMIT, "given-up", 1, 1, 10);
  EXPECT_TRUE(Dispatch(ACQUIRE, "given-up", 1, 2).empty());
  EXPECT_EQ(Dispatch(ABORT, "given-up", 1, 1).size(), 1u);
  Dispatch(ACQUIRE, "crashed", 1, 4);
  Dispatch(COMMIT, "crashed", 1, 4, 10);
  EXPECT_TRUE(Dispatch(ACQUIRE, "crashed", 1, 2).empty());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Command(WORKERCRASHED, 0, 4).size(), 1u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "made", 1, 5)), ACQUIREFROMDISK);  // a hit at once
  Command(JOBEND, 1);

  const LiveCountValues& all = db_->counters.layout().total;
  EXPECT_EQ(all.parkedNow.load(), 0);
  EXPECT_EQ(all.parkedSinceNs.load(), 0);
  EXPECT_EQ(all.waits.load(), 4u);
  EXPECT_EQ(all.firsts.load(), 3u);
  EXPECT_EQ(all.makes.load(), 1u);
  EXPECT_EQ(all.cancels.load(), 1u);
  EXPECT_EQ(all.aborts.load(), 2u);
  EXPECT_EQ(all.hits[static_cast<int>(HitTier::kLocal)].load(), 3u);
  EXPECT_EQ(all.hits[static_cast<int>(HitTier::kMemory)].load(), 0u);
  EXPECT_EQ(all.acquires.load(), 8u);
  EXPECT_EQ(worker(1).firsts.load(), 2u);
  EXPECT_EQ(worker(1).makes.load(), 1u);
  EXPECT_EQ(worker(1).cancels.load(), 1u);
  EXPECT_EQ(worker(2).waits.load(), 3u);
  EXPECT_EQ(worker(2).aborts.load(), 2u);
  EXPECT_EQ(worker(2).hits[static_cast<int>(HitTier::kLocal)].load(), 1u);
  EXPECT_EQ(worker(3).hits[static_cast<int>(HitTier::kLocal)].load(), 1u);
  EXPECT_EQ(worker(5).waits.load(), 0u);
  EXPECT_EQ(db_->counters.layout().jobsEnded.load(), 1u);
  int rows = 0;
  for (const LiveCountClient& c : db_->counters.layout().clients) rows += c.used.load() != 0;
  EXPECT_EQ(rows, 5) << "workers 1 to 5, and nobody for the controller";
}

// A GRCS that serves LRCSs: a parked LRCS released by the raster's arrival
// in the global directory had a hit there.
TEST_F(DatabaseTest, LiveCountsOfAGrcsServingLrcs) {
  Start(Role::kGrcs, D_LRCS_AND_GRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 1, 2)), CREATINGATGRCS);
  EXPECT_EQ(Code(Dispatch(CREATE, "k", 1, 1)), RASTERAVAIL);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 1, 3)), ACQUIREFROMDISK);
  const LiveCountValues& all = db_->counters.layout().total;
  EXPECT_EQ(all.hits[static_cast<int>(HitTier::kGlobal)].load(), 2u);
  EXPECT_EQ(all.waits.load(), 1u);
  EXPECT_EQ(all.parkedNow.load(), 0);
}

TEST_F(DatabaseTest, CreateTwiceCountsTwice) {
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(CREATE, "k", 1, 1);
  Dispatch(CREATE, "k", 1, 1);
  EXPECT_EQ(RasterCount(), 2u);
}

TEST_F(DatabaseTest, CreateWhoseSegmentsAreGoneAbortsTheRasterAndGoesOn) {
  Start(Role::kLrcs, M_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 64);
  EXPECT_TRUE(Dispatch(ACQUIRE, "k", 1, 2).empty());
  ::testing::internal::CaptureStderr();
  const auto replies = Dispatch(CREATE, "k", 1, 1);  // the worker made no segments
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("k_R"), std::string::npos);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Code(replies, 0), ABORT);  // the parked requester
  EXPECT_EQ(Code(replies, 1), ABORT);  // the creator
  EXPECT_EQ(Entry("k")->state, RasterAborted);
  EXPECT_FALSE(Entry("k")->inSharedMemory);
  // One of them may commit it afresh.
  EXPECT_EQ(Code(Dispatch(COMMIT, "k", 1, 2, 64)), CREATE);
}

TEST_F(DatabaseTest, CreateKeepsOnlyWhatItCouldOpen) {
  Start(Role::kLrcs, M_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  auto raster = SharedSegment::Create("k_R", 8);  // "_M" and "_D" are missing
  ::testing::internal::CaptureStderr();
  Dispatch(CREATE, "k", 1, 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Entry("k")->sharedSegments, nullptr);
  raster.reset();
  EXPECT_FALSE(SharedSegment::Exists("k_R"));  // nobody holds it any more
}

TEST_F(DatabaseTest, CommitOfUnknownKeyIsReportedAndAborted) {
  Start(Role::kGrcs, GRCS);
  ::testing::internal::CaptureStderr();
  const auto replies = Dispatch(COMMIT, "nope", 1, 1, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\n ServerDatabase::commitSharedRaster : 155 :: Raster key does not exist \n");
  EXPECT_EQ(Code(replies), ABORT);
}

TEST_F(DatabaseTest, LrcsWithGlobalCacheForwardsNewKeysAndPassesAnswersOn) {
  Start(Role::kLrcs, M_LRCS_AND_GRCS);
  GrcsWillAnswer(FIRSTOCCUR);
  EXPECT_EQ(Code(Dispatch(ACQUIRE, "k", 1, 1)), FIRSTOCCUR);
  auto forwarded = SentToGrcs();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].record.workerRank, 4);  // the LRCS's own number
  EXPECT_EQ(forwarded[0].record.requestType, ACQUIRE);
  EXPECT_EQ(forwarded[0].tag, TAG_REQUEST);

  GrcsWillAnswer(CREATE);
  EXPECT_EQ(Code(Dispatch(COMMIT, "k", 1, 1, 10)), CREATE);
  EXPECT_EQ(SentToGrcs()[0].record.requestType, COMMIT);

  // Another key is being made elsewhere: the worker waits for the notice.
  GrcsWillAnswer(CREATINGATGRCS);
  EXPECT_TRUE(Dispatch(ACQUIRE, "m", 3, 2).empty());
  SentToGrcs();
  EXPECT_EQ(Entry("m")->state, RasterCommitted);
  ASSERT_EQ(Entry("m")->waitingClients.size(), 1u);
  EXPECT_EQ(Entry("m")->waitingClients.front().waitJobId, 3);
  EXPECT_EQ(Entry("m")->jobUses.size(), 1u);  // the job's claim is recorded

  // The notice hands the first parked worker to the reader thread.
  DispatchFromGrcs(MakeRequest(RASTERAVAIL, "m", 3, 77));
  EXPECT_EQ(Entry("m")->waitingClients.size(), 0u);
  ASSERT_EQ(db_->readQueue->size(), 1u);
  auto item = db_->readQueue->Take();
  EXPECT_EQ(item->entry, Entry("m"));
  EXPECT_EQ(item->client.clientWorkerRank, 2);

  // Cached elsewhere: fetched from the global directory.
  GrcsWillAnswer(ACQUIREFROMDISK);
  EXPECT_TRUE(Dispatch(ACQUIRE, "n", 1, 5).empty());
  SentToGrcs();
  EXPECT_EQ(db_->readQueue->size(), 1u);
}

TEST_F(DatabaseTest, UnexpectedGrcsAnswerAbortsTheRequest) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  GrcsWillAnswer(COMMIT);
  ::testing::internal::CaptureStderr();
  const auto replies = Dispatch(ACQUIRE, "k", 1, 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("the GRCS answered 4"), std::string::npos);
  EXPECT_EQ(Code(replies), ABORT);
}

TEST_F(DatabaseTest, CommitOfCachedRasterNotInSharedMemoryQueuesTheFetch) {
  Start(Role::kLrcs, M_LRCS_AND_GRCS);
  GrcsWillAnswer(FIRSTOCCUR);
  Dispatch(ACQUIRE, "k", 1, 1);
  SentToGrcs();
  Entry("k")->state = RasterCached;  // cached, its segments not here
  EXPECT_TRUE(Dispatch(COMMIT, "k", 1, 2, 10).empty());
  ASSERT_EQ(db_->readQueue->size(), 1u);
  EXPECT_EQ(db_->readQueue->Take()->client.clientWorkerRank, 2);
}

TEST_F(DatabaseTest, CreateInLrcsWithGlobalCacheQueuesTheCopy) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  GrcsWillAnswer(FIRSTOCCUR);
  Dispatch(ACQUIRE, "k", 1, 1);
  SentToGrcs();
  Dispatch(CREATE, "k", 1, 1);
  EXPECT_EQ(Entry("k")->copiesInFlight, 1);
  ASSERT_EQ(db_->writeQueue->size(), 1u);
  db_->writeQueue->Take();
}

TEST_F(DatabaseTest, ASecondCreateOfACachedRasterCopiesNothingMore) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  GrcsWillAnswer(FIRSTOCCUR);
  Dispatch(ACQUIRE, "k", 1, 1);
  SentToGrcs();
  Dispatch(CREATE, "k", 1, 1);
  Dispatch(CREATE, "k", 1, 2);
  EXPECT_EQ(db_->writeQueue->size(), 1u);
  EXPECT_EQ(Entry("k")->copiesInFlight, 1);
  db_->writeQueue->Take();
}

// -1 in a request's workerRank is only a number: the GRCS's answer still
// sends its requester to the global cache.
TEST_F(DatabaseTest, ARequesterNumberedMinusOneIsStillFetchedFor) {
  Start(Role::kLrcs, D_LRCS_AND_GRCS);
  GrcsWillAnswer(ACQUIREFROMDISK);
  Dispatch(ACQUIRE, "k", 1, -1);
  SentToGrcs();
  ASSERT_EQ(db_->readQueue->size(), 1u);
  EXPECT_EQ(db_->readQueue->Take()->client.clientWorkerRank, -1);
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace {

using testing::DatabaseTest;
using testing::Role;

// A committer killed between linking a raster's file and its MPA file
// leaves the one without the other, which would fail every later read of
// the key: its abort removes what it had put under the raster's names.
TEST_F(DatabaseTest, ACrashedCommittersHalfMadeFilesGoWithItsRaster) {
  char pattern[] = "/tmp/tessera-half-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  settings_.lrcsDir = std::string(pattern) + "/";
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);
  std::ofstream(settings_.lrcsDir + "k_R") << "half";
  std::ofstream(settings_.lrcsDir + "kept_R") << "another raster's";
  ::testing::internal::CaptureStderr();
  Command(WORKERCRASHED, 0, 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(access((settings_.lrcsDir + "k_R").c_str(), F_OK), 0);
  EXPECT_EQ(access((settings_.lrcsDir + "kept_R").c_str(), F_OK), 0);
  std::system(("rm -rf " + settings_.lrcsDir).c_str());
}

TEST_F(DatabaseTest, CrashedCommitterReleasesEveryoneWaitingForItsRaster) {
  Start(Role::kLrcs, D_LRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);  // worker 1 will make it
  Dispatch(ACQUIRE, "other", 1, 2);
  Dispatch(COMMIT, "other", 1, 2, 10);  // worker 2 makes another one
  EXPECT_TRUE(Dispatch(ACQUIRE, "k", 1, 3).empty());
  EXPECT_TRUE(Dispatch(ACQUIRE, "k", 4, 4).empty());
  ::testing::internal::CaptureStderr();
  const auto released = Command(WORKERCRASHED, 0, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessera: worker 1 crashed before making 1 raster(s); they are aborted\n");
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].record.requestType, ABORT);
  EXPECT_STREQ(released[0].record.keyHash, "k");
  EXPECT_EQ(released[0].record.workerRank, 3);
  EXPECT_EQ(released[1].record.jobId, 4);
  EXPECT_EQ(recovered_, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(Entry("other")->state, RasterCommitted);  // not worker 1's
  // A waiter may commit it afresh.
  EXPECT_EQ(Dispatch(COMMIT, "k", 1, 3, 10)[0].record.requestType, CREATE);
}

TEST_F(DatabaseTest, GrcsServingLrcsDoesNotTakeLrcsNumbersForWorkers) {
  Start(Role::kGrcs, M_LRCS_AND_GRCS);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);  // LRCS 1 committed
  Dispatch(ACQUIRE, "k", 1, 2);
  EXPECT_TRUE(Command(WORKERCRASHED, 0, 1).empty());
  EXPECT_EQ(Entry("k")->state, RasterCommitted);
}

// Requests a worker sent before its crash but dispatched after the listener
// retired its connection: none commits, makes or parks anything, so the
// crash's aborts are final and nobody waits on the dead worker.
TEST_F(DatabaseTest, RequestsOfARetiredConnectionChangeNothing) {
  Start(Role::kLrcs, D_LRCS);
  MPI_Comm crashed;
  MPI_Comm_dup(MPI_COMM_SELF, &crashed);
  Dispatch(ACQUIRE, "made", 1, 5);
  Dispatch(COMMIT, "made", 1, 5, 10);
  RetireConnection(crashed);
  ::testing::internal::CaptureStderr();
  for (auto [type, key] : {std::pair{ACQUIRE, "new"}, {COMMIT, "made"}, {CREATE, "made"},
                           {ACQUIRE, "made"}, {ABORT, "made"}}) {
    RasterRequest r = testing::MakeRequest(type, key, 1, 5, 10);
    ClientAddress client = testing::SelfClient(5, crashed);
    EXPECT_TRUE(dispatchRequest(r, client, *db_, settings_, recover_));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessera: ACQUIRE from crashed worker 5 ignored\n"
            "Tessera: COMMIT from crashed worker 5 ignored\n"
            "Tessera: CREATE from crashed worker 5 ignored\n"
            "Tessera: ACQUIRE from crashed worker 5 ignored\n"
            "Tessera: ABORT from crashed worker 5 ignored\n");
  EXPECT_EQ(Entry("new"), nullptr);
  EXPECT_EQ(Entry("made")->state, RasterCommitted);
  EXPECT_TRUE(Entry("made")->waitingClients.empty());
  EXPECT_TRUE(testing::Drain(crashed).empty());
  // The crash then aborts the commitment, for good.
  ::testing::internal::CaptureStderr();
  Command(WORKERCRASHED, 0, 5);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Entry("made")->state, RasterAborted);
  FreeRetiredConnections();
}

TEST_F(DatabaseTest, RepliesToARetiredConnectionAreDiscarded) {
  Start(Role::kLrcs, D_LRCS);
  MPI_Comm crashed;
  MPI_Comm_dup(MPI_COMM_SELF, &crashed);
  Dispatch(ACQUIRE, "k", 1, 1);
  Dispatch(COMMIT, "k", 1, 1, 10);
  RasterRequest parked = testing::MakeRequest(ACQUIRE, "k", 1, 5);
  ClientAddress client = testing::SelfClient(5, crashed);
  dispatchRequest(parked, client, *db_, settings_, recover_);
  RetireConnection(crashed);  // the listener dropped worker 5's connection
  ::testing::internal::CaptureStderr();
  Dispatch(CREATE, "k", 1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessera: ACQUIREFROMDISK for raster k to crashed worker 5 discarded\n");
  EXPECT_TRUE(testing::Drain(crashed).empty());
  FreeRetiredConnections();
}

}  // namespace
}  // namespace tessera
