// The dispatcher's decisions: request code and entry state in, reply code and
// tag out, for each role and mode.
#include "database/dispatcher.h"

#include <ostream>

#include "tests/database/database_fixture.h"

namespace tessera {
namespace {

using testing::DatabaseTest;
using testing::Role;

enum class Prep { kNone, kFirstSeen, kCommitted, kCached, kAborted };
constexpr int kNoReply = -1;

struct Case {
  const char* name;
  Role role;
  std::int32_t mode;
  Prep prep;
  std::int32_t request;
  std::int32_t reply;  // kNoReply: nothing is sent back
  int tag;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchTableTest : public DatabaseTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Brings key "K" into the wanted state with requests of worker 1.
  void Prepare(Prep prep) {
    if (prep == Prep::kNone) return;
    Dispatch(ACQUIRE, "K", 1, 1);
    if (prep == Prep::kCommitted || prep == Prep::kCached) Dispatch(COMMIT, "K", 1, 1, 100);
    if (prep == Prep::kCached) {
      if (!db_->grcs && (settings_.sharedRCMode & kMemoryBit)) WorkerMakesSegments("K");
      Dispatch(CREATE, "K", 1, 1);
    }
    if (prep == Prep::kAborted) Dispatch(ABORT, "K", 1, 1);
  }
};

TEST_P(DispatchTableTest, ReplyCodeAndTag) {
  const Case& c = GetParam();
  Start(c.role, c.mode);
  Prepare(c.prep);
  const auto replies = Dispatch(c.request, "K", 1, 2, 50);
  EXPECT_TRUE(lastResult_);
  if (c.reply == kNoReply) {
    EXPECT_TRUE(replies.empty()) << "got code " << replies[0].record.requestType;
  } else {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].record.requestType, c.reply);
    EXPECT_EQ(replies[0].tag, c.tag);
    EXPECT_STREQ(replies[0].record.keyHash, "K");
    EXPECT_EQ(replies[0].record.workerRank, 2);
  }
}

constexpr Role G = Role::kGrcs;
constexpr Role L = Role::kLrcs;

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTableTest,
    ::testing::Values(
        // The GRCS serving workers (mode 4).
        Case{"GrcsNewKey", G, 4, Prep::kNone, ACQUIRE, FIRSTOCCUR, TAG_REQUEST},
        Case{"GrcsFirstSeen", G, 4, Prep::kFirstSeen, ACQUIRE, CREATE, TAG_REQUEST},
        Case{"GrcsCommittedParks", G, 4, Prep::kCommitted, ACQUIRE, kNoReply, 0},
        Case{"GrcsCached", G, 4, Prep::kCached, ACQUIRE, ACQUIREFROMDISK, TAG_REQUEST},
        Case{"GrcsAborted", G, 4, Prep::kAborted, ACQUIRE, ABORT, TAG_REQUEST},
        Case{"GrcsCommitAccepted", G, 4, Prep::kFirstSeen, COMMIT, CREATE, TAG_REQUEST},
        Case{"GrcsCommitOfAbortedAccepted", G, 4, Prep::kAborted, COMMIT, CREATE, TAG_REQUEST},
        Case{"GrcsCommitWhileCommittedParks", G, 4, Prep::kCommitted, COMMIT, kNoReply, 0},
        Case{"GrcsCommitOfCached", G, 4, Prep::kCached, COMMIT, ACQUIREFROMDISK, TAG_REQUEST},
        Case{"GrcsCommitOfUnknownKeyAborts", G, 4, Prep::kNone, COMMIT, ABORT, TAG_REQUEST},
        Case{"GrcsCreateGetsNoAnswer", G, 4, Prep::kCommitted, CREATE, kNoReply, 0},
        Case{"GrcsIgnoresRasterAvail", G, 5, Prep::kCommitted, RASTERAVAIL, kNoReply, 0},
        Case{"GrcsIgnoresAcquireFromDisk", G, 4, Prep::kFirstSeen, ACQUIREFROMDISK, kNoReply, 0},
        Case{"GrcsIgnoresFirstOccur", G, 4, Prep::kFirstSeen, FIRSTOCCUR, kNoReply, 0},
        Case{"GrcsIgnoresCreatingAtGrcs", G, 4, Prep::kFirstSeen, CREATINGATGRCS, kNoReply, 0},
        Case{"GrcsIgnoresMinusOne", G, 4, Prep::kFirstSeen, -1, kNoReply, 0},
        Case{"GrcsIgnoresEleven", G, 4, Prep::kFirstSeen, 11, kNoReply, 0},
        // The GRCS serving LRCSs.
        Case{"GrcsForLrcsCommitted", G, 5, Prep::kCommitted, ACQUIRE, CREATINGATGRCS, TAG_REQUEST},
        Case{"GrcsForLrcsCommitWhileCommitted", G, 6, Prep::kCommitted, COMMIT, CREATINGATGRCS,
             TAG_REQUEST},
        Case{"GrcsForLrcsCached", G, 7, Prep::kCached, ACQUIRE, ACQUIREFROMDISK, TAG_REQUEST},
        // An LRCS with its local directory.
        Case{"LrcsDiskNewKey", L, 2, Prep::kNone, ACQUIRE, FIRSTOCCUR, TAG_REQUEST},
        Case{"LrcsDiskFirstSeen", L, 2, Prep::kFirstSeen, ACQUIRE, CREATE, TAG_REQUEST},
        Case{"LrcsDiskCommittedParks", L, 2, Prep::kCommitted, ACQUIRE, kNoReply, 0},
        Case{"LrcsDiskCached", L, 2, Prep::kCached, ACQUIRE, ACQUIREFROMDISK, TAG_REQUEST},
        Case{"LrcsDiskAborted", L, 2, Prep::kAborted, ACQUIRE, ABORT, TAG_REQUEST},
        Case{"LrcsDiskCreateGetsNoAnswer", L, 2, Prep::kCommitted, CREATE, kNoReply, 0},
        Case{"LrcsDiskCommitWhileCommittedParks", L, 2, Prep::kCommitted, COMMIT, kNoReply, 0},
        Case{"LrcsDiskCommitOfCached", L, 2, Prep::kCached, COMMIT, ACQUIREFROMDISK, TAG_REQUEST},
        // An LRCS with shared memory.
        Case{"LrcsMemoryCached", L, 1, Prep::kCached, ACQUIRE, ACQUIRE, TAG_REQUEST},
        Case{"LrcsMemoryCommitOfCached", L, 3, Prep::kCached, COMMIT, ACQUIRE, TAG_REQUEST},
        Case{"LrcsMemoryCommitAccepted", L, 1, Prep::kFirstSeen, COMMIT, CREATE, TAG_REQUEST},
        Case{"LrcsMemoryCreateOfUnknownKeyStillAnswered", L, 1, Prep::kNone, CREATE, ACQUIRE,
             TAG_REQUEST},
        Case{"LrcsIgnoresAcquireFromDisk", L, 1, Prep::kFirstSeen, ACQUIREFROMDISK, kNoReply, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(DatabaseTest, ShutdownEndsTheLoopAndWorkerCrashedRecovers) {
  Start(Role::kLrcs, 2);
  Command(WORKERCRASHED, 0, 7);
  EXPECT_TRUE(lastResult_);
  EXPECT_EQ(recovered_, (std::vector<std::int32_t>{7}));
  Command(JOBEND, 3);
  EXPECT_TRUE(lastResult_);
  const auto replies = Command(SHUTDOWN);
  EXPECT_FALSE(lastResult_);
  EXPECT_TRUE(replies.empty());
}

// Codes only the controller or the GRCS sends, from a worker: ignored.
TEST_F(DatabaseTest, CommandsFromAWorkerAreIgnored) {
  Start(Role::kLrcs, M_LRCS_AND_GRCS);
  GrcsWillAnswer(CREATINGATGRCS);
  Dispatch(ACQUIRE, "k", 1, 2);  // parked, waiting for the GRCS
  SentToGrcs();
  const struct {
    std::int32_t code;
    const char* message;
  } cases[] = {
      {SHUTDOWN, "Tessera: SHUTDOWN from worker 3 ignored: only the controller sends it\n"},
      {JOBEND, "Tessera: JOBEND from worker 3 ignored: only the controller sends it\n"},
      {WORKERCRASHED, "Tessera: WORKERCRASHED from worker 3 ignored: only the controller sends it\n"},
      {RASTERAVAIL, "Tessera: RASTERAVAIL from worker 3 ignored: only the GRCS sends it\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Dispatch(c.code, "k", 1, 3).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(lastResult_);  // the service goes on
  }
  EXPECT_TRUE(recovered_.empty());
  EXPECT_EQ(Entry("k")->waitingClients.size(), 1u);
  EXPECT_EQ(db_->readQueue->size(), 0u);
}

// Requests for keys that cannot name a file or a segment.
TEST_F(DatabaseTest, InvalidKeysAreRefusedWithoutTouchingAnything) {
  Start(Role::kLrcs, 2);
  std::vector<RasterRequest> bad;
  for (const char* key : {"", "a/b", "a\\b", "c:", "has blank", "tab\tkey", "x\x01"}) {
    bad.push_back(testing::MakeRequest(ACQUIRE, key));
  }
  bad.push_back(testing::MakeRequest(ACQUIRE, std::string(36, 'k')));  // no NUL in 36 bytes
  bad.push_back(testing::MakeRequest(ACQUIRE, "k"));
  std::memset(bad.back().keyHash, 'k', sizeof(bad.back().keyHash));
  for (RasterRequest request : bad) {
    for (std::int32_t code : {ACQUIRE, COMMIT}) {
      request.requestType = code;
      ::testing::internal::CaptureStderr();
      const auto replies = Dispatch(request);
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not a valid raster key"),
                std::string::npos);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].record.requestType, ABORT);
    }
    for (std::int32_t code : {CREATE, ABORT}) {
      request.requestType = code;
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(Dispatch(request).empty());
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not a valid raster key"),
                std::string::npos);
    }
  }
  EXPECT_EQ(Rasters().size(), 0u);
  // An LRCS in memory mode answers CREATE, so a bad key there is answered too.
  db_.reset();
  Start(Role::kLrcs, M_LRCS);
  ::testing::internal::CaptureStderr();
  const auto replies = Dispatch(testing::MakeRequest(CREATE, "a/b"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].record.requestType, ABORT);
  // 35 characters is still a key.
  EXPECT_EQ(Dispatch(testing::MakeRequest(ACQUIRE, std::string(35, 'k')))[0].record.requestType,
            FIRSTOCCUR);
}

}  // namespace
}  // namespace tessera
