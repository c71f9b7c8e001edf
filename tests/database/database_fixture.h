// A database in one process under real MPI. Replies to clients come back to
// this process on MPI_COMM_SELF; in the LRCS role the "GRCS" is this process
// too, on a communicator of its own, whose answers a test posts before the
// request that needs them.
#ifndef TESSERA_TESTS_DATABASE_DATABASE_FIXTURE_H_
#define TESSERA_TESTS_DATABASE_DATABASE_FIXTURE_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/dispatcher.h"
#include "database/server_database.h"
#include "platform/mutex.h"
#include "platform/shared_memory.h"
#include "storage/raster_segments.h"
#include "tests/support/mpi_environment.h"
#include "wire/process_state.h"

namespace tessera::testing {

enum class Role { kGrcs, kLrcs };

inline RasterRequest MakeRequest(std::int32_t type, const std::string& key, std::int32_t job = 1,
                                 std::int32_t worker = 2, std::uint64_t size = 0,
                                 std::int32_t markA = 0, std::int32_t markB = 0) {
  RasterRequest r{};
  std::memcpy(r.keyHash, key.data(), std::min(key.size(), sizeof(r.keyHash)));
  r.requestType = type;
  r.jobId = job;
  r.surface = 1;
  r.xObjNum = 40 + worker;
  r.workerRank = worker;
  r.rasterSize = size;
  r.jobMarkA = markA;
  r.jobMarkB = markB;
  return r;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_dup(MPI_COMM_SELF, &grcsComm_);
    MPI_Comm_set_errhandler(grcsComm_, MPI_ERRORS_RETURN);
  }

  void TearDown() override {
    db_.reset();
    parentComm = MPI_COMM_NULL;
    lrcsNumber = 0;
    workerSegments_.clear();
    Drain(MPI_COMM_SELF);
    Drain(grcsComm_);
    MPI_Comm_free(&grcsComm_);
  }

  // `transferThreads`: an LRCS with the global cache runs its real transfer
  // threads; otherwise the test plays their part where it needs one.
  void Start(Role role, std::int32_t mode, bool transferThreads = false) {
    parentComm = role == Role::kGrcs ? MPI_COMM_NULL : grcsComm_;
    lrcsNumber = role == Role::kGrcs ? 0 : 4;
    settings_.sharedRCMode = mode;
    settings_.grcsRank = 0;
    db_ = std::make_unique<ServerDatabase>(&settings_, transferThreads);
  }

  // Dispatches a request as it arrived from `worker`; returns what came back.
  std::vector<Received> Dispatch(RasterRequest request, std::int32_t worker = -100) {
    ClientAddress client = SelfClient(worker == -100 ? request.workerRank : worker);
    lastResult_ = dispatchRequest(request, client, *db_, settings_, recover_);
    return Drain(MPI_COMM_SELF);
  }
  std::vector<Received> Dispatch(std::int32_t type, const std::string& key, std::int32_t job = 1,
                                 std::int32_t worker = 2, std::uint64_t size = 0) {
    return Dispatch(MakeRequest(type, key, job, worker, size));
  }
  // A command of the controller: JOBEND, WORKERCRASHED (of `worker`) or SHUTDOWN.
  std::vector<Received> Command(std::int32_t type, std::int32_t job = 0, std::int32_t worker = 0) {
    RasterRequest request = MakeRequest(type, "", job, worker);
    ClientAddress client = SelfClient(-1, MPI_COMM_SELF, kControlChannel);
    lastResult_ = dispatchRequest(request, client, *db_, settings_, recover_);
    return Drain(MPI_COMM_SELF);
  }

  // Dispatches a notice as it arrived from the GRCS on its channel.
  std::vector<Received> DispatchFromGrcs(RasterRequest notice) {
    ClientAddress client = SelfClient(-1, grcsComm_);
    client.clientWorkerRank = -1;
    lastResult_ = dispatchRequest(notice, client, *db_, settings_, recover_);
    return Drain(MPI_COMM_SELF);
  }

  // The answer the GRCS will give to the next forwarded request. What was
  // forwarded before must have been read (SentToGrcs) first, or it would be
  // taken for this answer.
  void GrcsWillAnswer(std::int32_t code) {
    EXPECT_TRUE(Drain(grcsComm_).empty()) << "a forwarded request was not read";
    RasterRequest answer = MakeRequest(code, "ignored");
    MPI_Send(&answer, 1, requestDatatype, 0, TAG_REQUEST, grcsComm_);
  }
  // What this LRCS sent to the GRCS.
  std::vector<Received> SentToGrcs() { return Drain(grcsComm_); }

  // Creates a raster's three segments as a worker does before CREATE.
  void WorkerMakesSegments(const std::string& key, std::uint32_t rasterBytes = 64) {
    workerSegments_.push_back(SharedSegment::Create(SegmentName(key, RasterSegmentSet::kRaster), rasterBytes));
    workerSegments_.push_back(SharedSegment::Create(SegmentName(key, RasterSegmentSet::kMpa), 16));
    workerSegments_.push_back(SharedSegment::Create(SegmentName(key, RasterSegmentSet::kMetadata), 4096));
  }
  void WorkerReleasesSegments() { workerSegments_.clear(); }

  // The database's state as the checks read it: between dispatches, with no
  // other thread running, so without its lock.
  RasterEntry* Entry(const std::string& key) TS_NO_THREAD_SAFETY_ANALYSIS { return db_->rasters.Find(key); }
  RasterTable& Rasters() TS_NO_THREAD_SAFETY_ANALYSIS { return db_->rasters; }
  std::uint64_t TotalSize() TS_NO_THREAD_SAFETY_ANALYSIS { return db_->totalSize; }
  std::uint32_t RasterCount() TS_NO_THREAD_SAFETY_ANALYSIS { return db_->rasterCount; }
  const std::set<std::int32_t>& ActiveJobs() TS_NO_THREAD_SAFETY_ANALYSIS { return db_->activeJobs; }
  // Reads the database file as the server does at its start.
  void ReadDatabaseFile(const std::string& dir) {
    MutexLock lock(&db_->mutex);
    db_->readDatabaseFile(dir);
  }

  ServerSettings settings_;
  std::unique_ptr<ServerDatabase> db_;
  MPI_Comm grcsComm_ = MPI_COMM_NULL;
  bool lastResult_ = true;
  std::vector<std::int32_t> recovered_;
  RecoverWorkerFunction recover_ = [this](const ServerSettings&, std::int32_t rank) {
    recovered_.push_back(rank);
  };
  std::vector<std::unique_ptr<SharedSegment>> workerSegments_;
};

}  // namespace tessera::testing

#endif  // TESSERA_TESTS_DATABASE_DATABASE_FIXTURE_H_
