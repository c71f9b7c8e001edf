// MarblehearthWorker: the reference render worker. Spawned from the worker
// configuration file, it takes its assignment from the controller, renders
// its share of the job's pages through the raster cache, verifies every
// raster it is handed, and reports its counts to the controller after each
// job.

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <optional>
#include <string>

#include "peers/job_protocol.h"
#include "peers/worker/document.h"
#include "peers/worker/job_start.h"
#include "peers/worker/junk_worker.h"
#include "peers/worker_client/raster_cache_client.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "wire/mpi_wait.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera::job {
namespace {

const char* const kHelp =
    "MarblehearthWorker: the reference render worker of a Tessera job.\n"
    "It is not run by hand: a worker line of the worker configuration file names it, and\n"
    "the GRCS and the controller spawn it; its assignment comes from the controller.\n"
    "\n"
    "  --junk N        be the junk test's hostile worker: send the server N random\n"
    "                  request records instead of rendering\n"
    "  --junk-seed S   which records (default 1)\n"
    "  --junk-mix fresh-acquires\n"
    "                  only ACQUIREs of keys never asked for, as fast as they go\n"
    "  --junk-wait-ms W   wait W ms before each job's junk\n"
    "  --junk-leave    at the end, leave without disconnecting from the server\n"
    "  --raster-sizes reference|print\n"
    "                  how large the document's rasters are: the reference shapes\n"
    "                  (2 to 78 KB, the default) or a press's (64 KiB to 64 MiB,\n"
    "                  around 1 MiB); every worker of a job must be given the same\n"
    "  --help, --version\n";

using Clock = std::chrono::steady_clock;

// Microseconds since `start`, added to `*total`.
void AddMicrosSince(Clock::time_point start, std::int64_t* total) {
  *total += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Up to this many bytes of raster and MPA, a raster is rendered aside and
// copied into its segments, and read by copying: mapping it in place costs
// more than copying so few bytes.
constexpr std::uint64_t kInPlaceBytes = 256 << 10;

bool InPlace(const RasterMetadata& shape) {
  const RasterLengths lengths = DeriveLengths(shape);
  return std::uint64_t{lengths.rasterLength} + lengths.mpaLength > kInPlaceBytes;
}

std::int64_t BytesOf(const client::RasterData& d) {
  return static_cast<std::int64_t>(d.raster.size() + d.mpa.size() + d.block.size());
}

class Worker {
 public:
  Worker(MPI_Comm parent, const Assignment& a, RasterSizes sizes)
      : parent_(parent),
        a_(a),
        sizes_(sizes),
        document_{a.pages, a.objectsPerPage, a.distinctObjects, a.seed},
        answeredCreate_(a.lrcsNumber > 0 && (a.sharedRCMode & 1) != 0),
        readDir_(a.lrcsNumber > 0 ? a.localDir : a.globalDir) {}

  int Run() {
    if (a_.lrcsNumber > 0) {
      server_ = client::RasterCacheClient::ConnectToLrcs(a_.lrcsHost, a_.workerId,
                                                         std::chrono::seconds(120));
      if (server_ == nullptr) {
        std::fprintf(stderr, "MarblehearthWorker %d: cannot connect to LRCS %d on %s\n", a_.workerId,
                     a_.lrcsNumber, a_.lrcsHost);
      }
    } else if (a_.lrcsNumber == 0) {
      server_ = client::RasterCacheClient::UseGrcs(parent_, a_.grcsRank, a_.workerId);
    }
    WatchForLoss();
    const int jobs = GreetControllerAndAwaitStart(parent_);
    for (int job = std::max(a_.firstJob, 1); job <= jobs; ++job) RunJob(job);
    // A disconnect waits for the LRCS's own, at its end, and Open MPI waits
    // at full speed: wait here, gently, for the end of the run instead. A
    // server started meanwhile in a lost one's place waits for this worker
    // to connect before it serves anybody, so it is connected to.
    MPI_Request runOver = MPI_REQUEST_NULL;
    MPI_Irecv(nullptr, 0, MPI_BYTE, 0, TAG_RUN_OVER, parent_, &runOver);
    WaitGentlyFor([&](int* done) {
      if (server_ && !server_->serverLost() && ControllerSaysServerLost()) server_->LoseServer();
      if (server_ && server_->serverLost()) ServerBack();
      return MPI_Test(&runOver, done, MPI_STATUS_IGNORE);
    });
    // A server lost at the very end is not waited for either.
    if (server_ && ControllerSaysServerLost()) server_->LoseServer();
    server_.reset();
    return 0;
  }

 private:
  void RunJob(int job) {
    Report report{};
    report.workerId = a_.workerId;
    report.jobId = job;
    std::string madeKeys;
    const std::int64_t waitedBefore = server_ ? server_->waitMicros() : 0;
    for (int page = a_.position; page < a_.pages; page += a_.workerCount) {
      for (int slot = 0; slot < a_.objectsPerPage; ++slot) {
        const int object = document_.ObjectAt(page, slot);
        ++report.objects;
        Place(document_.KeyOf(object), job, page, object, &report, &madeKeys);
      }
      const std::int32_t done[2] = {job, page};
      MPI_Send(done, 2, MPI_INT, 0, TAG_PAGE_DONE, parent_);
    }
    if (server_) {
      // The server has taken every raster this job made before anybody
      // hears that the job is done.
      server_->TakeCreateAnswer();
      report.waitMicros = server_->waitMicros() - waitedBefore;
      report.slowestMicros = server_->TakeSlowestMicros();
    }
    MPI_Send(&report, kReportWordsWithTimes, MPI_LONG_LONG, 0, TAG_REPORT, parent_);
    MPI_Send(madeKeys.data(), static_cast<int>(madeKeys.size()), MPI_CHAR, 0, TAG_MADE_KEYS, parent_);
  }

  // The controller says when the server died where this worker cannot see
  // it (another host), or stopped without dying.
  void WatchForLoss() {
    if (server_) server_->SetServerLostCheck([this] { return ControllerSaysServerLost(); });
  }

  // True once the controller has said that the server this worker uses is
  // lost.
  bool ControllerSaysServerLost() {
    for (;;) {
      int flag = 0;
      MPI_Iprobe(0, TAG_SERVER_LOST, parent_, &flag, MPI_STATUS_IGNORE);
      if (!flag) break;
      std::int32_t start = -1;
      MPI_Recv(&start, 1, MPI_INT, 0, TAG_SERVER_LOST, parent_, MPI_STATUS_IGNORE);
      if (start == serverStart_) toldLost_ = true;
    }
    return toldLost_;
  }

  // After its server was lost: when the controller says a new one runs in
  // its place, connects to it. True when it did.
  bool ServerBack() {
    int flag = 0;
    MPI_Iprobe(0, TAG_SERVER_BACK, parent_, &flag, MPI_STATUS_IGNORE);
    if (!flag) return false;
    std::int32_t start = -1;
    MPI_Recv(&start, 1, MPI_INT, 0, TAG_SERVER_BACK, parent_, MPI_STATUS_IGNORE);
    if (a_.lrcsNumber <= 0 || start <= serverStart_) return false;
    const std::string lostPort = server_ ? server_->port() : "";
    server_.reset();
    serverStart_ = start;
    toldLost_ = false;
    saidLost_ = false;
    server_ = client::RasterCacheClient::ConnectToLrcs(a_.lrcsHost, a_.workerId, std::chrono::seconds(30),
                                                       lostPort);
    if (server_ == nullptr) {
      std::fprintf(stderr, "MarblehearthWorker %d: cannot connect to the new LRCS %d on %s\n", a_.workerId,
                   a_.lrcsNumber, a_.lrcsHost);
      std::fflush(stderr);
      return false;
    }
    WatchForLoss();
    std::fprintf(stderr, "MarblehearthWorker %d: connected to the new LRCS %d on %s\n", a_.workerId,
                 a_.lrcsNumber, a_.lrcsHost);
    std::fflush(stderr);
    return true;
  }

  // Says once that the server is gone.
  void NoteServerLost() {
    if (saidLost_ || !server_ || !server_->serverLost()) return;
    saidLost_ = true;
    if (a_.lrcsNumber > 0) {
      std::fprintf(stderr, "MarblehearthWorker %d: LRCS %d on %s is gone; this worker renders alone from now on\n",
                   a_.workerId, a_.lrcsNumber, a_.lrcsHost);
    } else {
      std::fprintf(stderr, "MarblehearthWorker %d: the GRCS is gone; this worker renders alone from now on\n",
                   a_.workerId);
    }
    std::fflush(stderr);
  }

  // One object on a page: asked for, then made, read or rendered alone.
  void Place(const std::string& key, int job, int page, int object, Report* report,
             std::string* madeKeys) {
    if (server_ && server_->serverLost()) {
      if (!lostAt_) lostAt_ = std::chrono::steady_clock::now();
      if (!ServerBack()) {
        NoteServerLost();
        RenderAlone(key, report);
        return;
      }
    }
    if (!server_) {
      RenderAlone(key, report);
      return;
    }
    RasterRequest r = server_->MakeRequest(key, a_.firstJobId + job - 1, page, object);
    std::int32_t code = server_->Acquire(r);
    ++requests_;
    // ABORT: nobody makes it now; this worker may, if the server agrees.
    const bool toldAbort = code == ABORT;
    if (code == FIRSTOCCUR || code == CREATE || code == ABORT) {
      const RasterMetadata shape = ShapeOf(key, sizes_);
      const RasterLengths lengths = DeriveLengths(shape);
      code = server_->Commit(r, std::uint64_t{lengths.rasterLength} + lengths.mpaLength);
      ++requests_;
      if (code == ABORT) ++report->refused;
      if (code == CREATE) {
        if (a_.crashAfterRequests > 0 && requests_ >= a_.crashAfterRequests) AwaitCrash();
        Render();
        if (Make(key, shape, r, report)) {
          report->bytesMade += std::int64_t{lengths.rasterLength} + lengths.mpaLength + lengths.blockLength;
          ++report->made;
          if (toldAbort) ++report->remade;
          *madeKeys += key + "\n";
        } else {
          ++report->aborted;
          ++report->unstored;
        }
        return;
      }
    }
    if ((code == ACQUIRE || code == ACQUIREFROMDISK) && lostAt_) {
      std::fprintf(stderr, "MarblehearthWorker %d: served from the cache again %.2f s after it lost its server\n",
                   a_.workerId, std::chrono::duration<double>(std::chrono::steady_clock::now() - *lostAt_).count());
      std::fflush(stderr);
      lostAt_.reset();
    }
    switch (code) {
      case ACQUIRE:
        Read(key, /*fromMemory=*/true, report);
        break;
      case ACQUIREFROMDISK:
        Read(key, /*fromMemory=*/false, report);
        break;
      default:  // ABORT, or an answer no worker should get: render it alone
        RenderAlone(key, report);
        break;
    }
  }

  // Stops between a commitment and its raster, as a crash would hit it.
  [[noreturn]] void AwaitCrash() const {
    std::int32_t pid = CurrentProcessId();
    MPI_Send(&pid, 1, MPI_INT, 0, TAG_CRASH_POINT, parent_);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  void Render() const {
    if (a_.renderMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(a_.renderMicros));
  }
  // Makes the raster for itself, outside the cache.
  void RenderAlone(const std::string& key, Report* report) const {
    Render();
    const Clock::time_point rendering = Clock::now();
    const client::RasterData data = RenderRaster(key, sizes_);
    AddMicrosSince(rendering, &report->renderMicros);
    ++report->aborted;
  }

  // Stores the raster where the mode says and reports it made.
  // In shared memory a large raster is rendered in place, into the
  // segments its readers will map, and a small one rendered aside and
  // copied in; in a cache directory, rendered, then written.
  bool Make(const std::string& key, const RasterMetadata& shape, RasterRequest& r, Report* report) {
    std::unique_ptr<client::StoredSegments> segments;
    const Clock::time_point storing = Clock::now();
    std::int64_t rendering = 0;
    if (a_.lrcsNumber > 0 && (a_.sharedRCMode & 1)) {
      try {
        if (InPlace(shape)) {
          segments = client::StoredSegments::MakeInSharedMemory(key, shape);
          const Clock::time_point start = Clock::now();
          RenderInto(key, {segments->raster().data, segments->raster().size, segments->mpa().data,
                           segments->mpa().size, segments->block().data, segments->block().size});
          AddMicrosSince(start, &rendering);
        } else {
          const Clock::time_point start = Clock::now();
          const client::RasterData data = RenderRaster(key, sizes_);
          AddMicrosSince(start, &rendering);
          segments = client::StoredSegments::StoreInSharedMemory(key, data);
        }
      } catch (const SharedMemoryError& e) {
        std::fprintf(stderr, "MarblehearthWorker %d: %s: %s\n", a_.workerId, e.segmentName().c_str(), e.what());
        report->storeError = e.code();
        server_->Abort(r);
        AddMicrosSince(storing, &report->storeMicros);
        report->renderMicros += rendering;
        report->storeMicros -= rendering;
        return false;
      }
    } else {
      const Clock::time_point start = Clock::now();
      const client::RasterData data = RenderRaster(key, sizes_);
      AddMicrosSince(start, &rendering);
      const std::string dir = a_.lrcsNumber > 0 ? a_.localDir : a_.globalDir;
      std::string failedName;
      if (!client::WriteRasterFiles(dir, key, data, &failedName)) {
        const int error = errno;
        std::fprintf(stderr, "MarblehearthWorker %d: cannot write the files of %s in %s: %s\n",
                     a_.workerId, key.c_str(), dir.c_str(), std::strerror(error));
        if (!failedName.empty()) {
          std::fprintf(stderr, "MarblehearthWorker %d: %s: %s\n", a_.workerId, failedName.c_str(),
                       std::strerror(error));
        }
        report->storeError = error;
        server_->Abort(r);
        AddMicrosSince(storing, &report->storeMicros);
        report->renderMicros += rendering;
        report->storeMicros -= rendering;
        return false;
      }
    }
    report->renderMicros += rendering;
    AddMicrosSince(storing, &report->storeMicros);
    report->storeMicros -= rendering;
    // The segments stay held until the server has answered the CREATE,
    // which is taken with the next request's answer.
    if (segments) {
      server_->CreateHolding(r, std::move(segments));
    } else {
      server_->Create(r, answeredCreate_);
    }
    return true;
  }

  // From shared memory a large raster is read in place (mapped, its pages
  // set up at once, nothing copied), as a worker placing it on its page
  // would use it, and a small one copied. From a cache directory it is read
  // into memory of the worker's own.
  void Read(const std::string& key, bool fromMemory, Report* report) {
    client::RasterData data;
    std::optional<client::MappedRaster> mapped;
    bool ok = false;
    const Clock::time_point reading = Clock::now();
    if (fromMemory) {
      try {
        if (InPlace(ShapeOf(key, sizes_))) {
          mapped.emplace(client::MapFromSharedMemory(key, /*populate=*/true));
        } else {
          data = client::ReadFromSharedMemory(key);
        }
        ok = true;
      } catch (const SharedMemoryError& e) {
        std::fprintf(stderr, "MarblehearthWorker %d: %s: %s\n", a_.workerId, e.segmentName().c_str(), e.what());
      }
      ++report->fromMemory;
    } else {
      ok = client::ReadRasterFiles(readDir_, key, &data);
      ++report->fromDisk;
    }
    AddMicrosSince(reading, &report->readMicros);
    if (ok) {
      report->bytesRead += mapped ? static_cast<std::int64_t>(mapped->raster().size + mapped->mpa().size +
                                                              mapped->block().size)
                                  : BytesOf(data);
    }
    const Clock::time_point verifying = Clock::now();
    const bool same =
        ok && (mapped ? VerifyRaster(key, mapped->raster(), mapped->mpa(), mapped->block(), sizes_)
                      : VerifyRaster(key, data, sizes_));
    AddMicrosSince(verifying, &report->verifyMicros);
    if (!same) {
      std::fprintf(stderr, "MarblehearthWorker %d: raster %s is not as it was made\n", a_.workerId,
                   key.c_str());
      ++report->verifyFailures;
    }
  }

  MPI_Comm parent_;
  const Assignment a_;
  const RasterSizes sizes_;
  const Document document_;
  const bool answeredCreate_;
  const std::string readDir_;
  std::unique_ptr<client::RasterCacheClient> server_;
  int requests_ = 0;
  bool toldLost_ = false;  // the controller said the server is lost
  std::int32_t serverStart_ = 0;  // which start of its LRCS this worker uses
  bool saidLost_ = false;
  // When this worker found its server lost, until its first answer from the
  // cache since.
  std::optional<std::chrono::steady_clock::time_point> lostAt_;
};

}  // namespace
}  // namespace tessera::job

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(tessera::job::kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("MarblehearthWorker %s\n", TESSERA_VERSION);
      return 0;
    }
  }
  tessera::job::RasterSizes sizes = tessera::job::RasterSizes::kReference;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raster-sizes") != 0) continue;
    if (i + 1 >= argc || !tessera::job::ParseRasterSizes(argv[i + 1], &sizes)) {
      std::fprintf(stderr, "MarblehearthWorker: --raster-sizes takes \"reference\" or \"print\", not \"%s\"\n",
                   i + 1 < argc ? argv[i + 1] : "");
      return 2;
    }
  }
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm parent = MPI_COMM_NULL;
  MPI_Comm_get_parent(&parent);
  if (parent == MPI_COMM_NULL) {
    std::fputs(tessera::job::kHelp, stderr);
    MPI_Finalize();
    return 2;
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(parent, MPI_ERRORS_RETURN);
  tessera::BuildRequestDatatype();
  tessera::job::Assignment assignment{};
  MPI_Recv(&assignment, sizeof(assignment), MPI_BYTE, 0, tessera::job::TAG_ASSIGNMENT, parent,
           MPI_STATUS_IGNORE);
  int result = 0;
  tessera::job::JunkOptions junk;
  if (tessera::job::ParseJunkOptions(argc, argv, &junk)) {
    result = tessera::job::RunJunkWorker(parent, assignment, junk);
  } else {
    tessera::job::Worker worker(parent, assignment, sizes);
    result = worker.Run();
  }
  MPI_Type_free(&tessera::requestDatatype);
  MPI_Finalize();
  return result;
}
