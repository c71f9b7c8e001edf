#include "peers/worker/junk_worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/worker/job_start.h"
#include "peers/worker_client/raster_cache_client.h"
#include "platform/shared_memory.h"

namespace tessera::job {

namespace {

using Random = std::mt19937_64;

std::uint64_t Below(Random& random, std::uint64_t n) { return random() % n; }

template <typename T, std::size_t N>
T Pick(Random& random, const T (&choices)[N]) {
  return choices[Below(random, N)];
}

// Bytes a key may hold, and some it may not.
const char kKeyBytes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-+=#~";
const char kBadKeyBytes[] = {' ', '/', '\\', ':', '\t', '\n', '\x7f', '\x01', '\xff', '\x80'};

// A key field: its length anywhere from 0 to all 36 bytes (no terminator),
// sometimes with bytes no key may hold, and garbage after the terminator.
void FillKey(Random& random, char (&field)[kKeyHashSize]) {
  const std::size_t length = Below(random, 8) == 0 ? Pick(random, {0ul, 1ul, 34ul, 35ul, 36ul})
                                                  : 1 + Below(random, kKeyHashSize);
  const int kind = static_cast<int>(Below(random, 8));
  for (std::size_t i = 0; i < length; ++i) {
    if (kind == 6) {
      field[i] = static_cast<char>(1 + Below(random, 255));  // any byte but NUL
    } else {
      field[i] = kKeyBytes[Below(random, sizeof(kKeyBytes) - 1)];
    }
  }
  if (kind == 7 && length > 0) field[Below(random, length)] = Pick(random, kBadKeyBytes);
  // Never a key of the reference document: "R" and 16 hex digits.
  if (length == 17 && field[0] == 'R') field[0] = 'J';
  if (length < kKeyHashSize) {
    field[length] = '\0';
    const bool garbage = Below(random, 2) == 0;
    for (std::size_t i = length + 1; i < kKeyHashSize; ++i) {
      field[i] = garbage ? static_cast<char>(Below(random, 256)) : '\0';
    }
  }
}

std::int32_t JunkCode(Random& random) {
  if (Below(random, 100) < 12) {
    return Pick(random, {-1, INT_MIN, INT_MAX, 11, 12, 255, 1 << 16,
                         static_cast<std::int32_t>(random())});
  }
  // Mostly what a worker sends, the rest what only others send.
  static const std::int32_t kCodes[] = {ACQUIRE, ACQUIRE, ACQUIRE,         ACQUIRE, COMMIT,
                                        COMMIT,  COMMIT,  CREATE,          CREATE,  CREATE,
                                        ABORT,   ABORT,   ACQUIREFROMDISK, FIRSTOCCUR,
                                        RASTERAVAIL, CREATINGATGRCS, JOBEND, WORKERCRASHED,
                                        SHUTDOWN};
  return Pick(random, kCodes);
}

std::int32_t AnyInt(Random& random) { return static_cast<std::int32_t>(random()); }

}  // namespace

bool ParseJunkOptions(int argc, char** argv, JunkOptions* options) {
  bool junk = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--junk-leave") == 0) options->leaveWithoutDisconnect = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--junk") == 0) {
      junk = true;
      options->records = std::strtoll(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--junk-seed") == 0) {
      options->seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--junk-wait-ms") == 0) {
      options->waitMillis = std::strtoll(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--junk-mix") == 0) {
      options->freshAcquiresOnly = std::strcmp(argv[++i], "fresh-acquires") == 0;
    }
  }
  options->records = std::max<std::int64_t>(options->records, 0);
  return junk;
}

RasterRequest JunkRecord(Random& random, std::int32_t workerId, std::int32_t job) {
  RasterRequest r{};
  FillKey(random, r.keyHash);
  r.requestType = JunkCode(random);
  r.jobId = Below(random, 10) < 7 ? job : Pick(random, {0, -1, job + 1, 2, 3, INT_MAX, INT_MIN, AnyInt(random)});
  r.surface = Below(random, 2) ? static_cast<std::int32_t>(Below(random, 64)) : AnyInt(random);
  r.xObjNum = Below(random, 2) ? static_cast<std::int32_t>(Below(random, 1000)) : AnyInt(random);
  r.workerRank = Below(random, 10) < 7 ? workerId : Pick(random, {-1, 0, workerId + 1, 127, 128, AnyInt(random)});
  r.rasterSize = Pick(random, {std::uint64_t{0}, Below(random, 1 << 16), std::uint64_t{1} << 31,
                               (std::uint64_t{1} << 31) - 1, ~std::uint64_t{0},
                               static_cast<std::uint64_t>(random())});
  r.jobMarkA = Below(random, 2) ? static_cast<std::int32_t>(Below(random, 8)) : AnyInt(random);
  r.jobMarkB = Below(random, 2) ? static_cast<std::int32_t>(Below(random, 8)) : AnyInt(random);
  return r;
}

namespace {

class JunkWorker {
 public:
  JunkWorker(MPI_Comm parent, const Assignment& a, const JunkOptions& o)
      : parent_(parent), a_(a), o_(o), random_(o.seed), memoryMode_(a.lrcsNumber > 0 && (a.sharedRCMode & 1)) {}

  int Run() {
    Connect();
    const int last = GreetControllerAndAwaitStart(parent_);
    const int first = std::max(a_.firstJob, 1);
    const std::int64_t jobs = std::max(last - first + 1, 1);
    for (int job = first; job <= last; ++job) {
      const std::int64_t share = o_.records / jobs + (job == last ? o_.records % jobs : 0);
      SendJunk(job, share);
      Report report{};
      report.workerId = a_.workerId;
      report.jobId = job;
      MPI_Send(&report, kReportWords, MPI_LONG_LONG, 0, TAG_REPORT, parent_);
      MPI_Send(nullptr, 0, MPI_CHAR, 0, TAG_MADE_KEYS, parent_);
    }
    // Whatever the server still answers is taken in until the run is over.
    for (;;) {
      Drain();
      int over = 0;
      MPI_Iprobe(0, TAG_RUN_OVER, parent_, &over, MPI_STATUS_IGNORE);
      if (over) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    MPI_Recv(nullptr, 0, MPI_BYTE, 0, TAG_RUN_OVER, parent_, MPI_STATUS_IGNORE);
    held_.clear();
    std::printf("MarblehearthWorker %d: %lld junk records sent (%lld of a wrong size, %lld on a "
                "wrong tag), %lld answers taken in, %lld segment sets made\n",
                a_.workerId, static_cast<long long>(sent_), static_cast<long long>(wrongSize_),
                static_cast<long long>(wrongTag_), static_cast<long long>(answers_),
                static_cast<long long>(segmentSets_));
    std::fflush(stdout);
    if (connected_ && o_.leaveWithoutDisconnect) {
      MPI_Comm_free(&comm_);
    } else if (connected_) {
      MPI_Comm_disconnect(&comm_);
    }
    return 0;
  }

 private:
  // As a worker connects: to its LRCS's published port, or in mode 4 the
  // GRCS on the spawn intercommunicator.
  void Connect() {
    if (a_.lrcsNumber == 0) {
      comm_ = parent_;
      serverRank_ = a_.grcsRank;
      return;
    }
    if (a_.lrcsNumber < 0) return;
    const std::string service = a_.lrcsHost + std::to_string(a_.workerId);
    char port[MPI_MAX_PORT_NAME] = {};
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (MPI_Lookup_name(service.c_str(), MPI_INFO_NULL, port) != MPI_SUCCESS) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &comm_) != MPI_SUCCESS) {
      comm_ = MPI_COMM_NULL;
      return;
    }
    MPI_Comm_set_errhandler(comm_, MPI_ERRORS_RETURN);
    connected_ = true;
  }

  void SendJunk(int job, std::int64_t count) {
    if (comm_ == MPI_COMM_NULL) return;
    if (o_.waitMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.waitMillis));
    for (std::int64_t i = 0; i < count; ++i) {
      if (o_.freshAcquiresOnly) {
        RasterRequest r{};
        std::snprintf(r.keyHash, kKeyHashSize, "J%llx-%lld", static_cast<unsigned long long>(o_.seed),
                      static_cast<long long>(sent_));
        r.requestType = ACQUIRE;
        r.jobId = job;
        r.workerRank = a_.workerId;
        MPI_Send(&r, 1, requestDatatype, serverRank_, TAG_REQUEST, comm_);
        ++sent_;
        Drain();
        continue;
      }
      RasterRequest r = JunkRecord(random_, a_.workerId, job);
      // Keys come back, so that one key sees ACQUIRE, COMMIT, CREATE and
      // ABORT in turn.
      if (!keys_.empty() && Below(random_, 5) < 3) {
        std::memcpy(r.keyHash, keys_[Below(random_, keys_.size())].data(), kKeyHashSize);
      } else if (keys_.size() < 48) {
        keys_.emplace_back();
        std::memcpy(keys_.back().data(), r.keyHash, kKeyHashSize);
      } else {
        std::memcpy(keys_[Below(random_, keys_.size())].data(), r.keyHash, kKeyHashSize);
      }
      const std::uint64_t roll = Below(random_, 400);
      if (roll < 4) {
        // Too short or too long for a record, on the request tag.
        std::vector<unsigned char> bytes(roll < 2 ? 1 + Below(random_, sizeof(r) - 1)
                                                  : sizeof(r) + 1 + Below(random_, 200));
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random_());
        MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, serverRank_, TAG_REQUEST, comm_);
        ++wrongSize_;
      } else if (roll < 6) {
        // A whole record on a tag the server does not take from workers.
        const int tag = Pick(random_, {TAG_LRCS_HOST, TAG_ALIVE, TAG_CONTROL, TAG_ANY_SOURCE_REQUEST,
                                       TAG_GRCS_NOTICE, TAG_CRASHED_RANK, TAG_WORKER_IDS, 99, 4000});
        MPI_Send(&r, 1, requestDatatype, serverRank_, tag, comm_);
        ++wrongTag_;
      } else {
        if (memoryMode_ && r.requestType == CREATE && Below(random_, 3) == 0) MakeSegments(r);
        MPI_Send(&r, 1, requestDatatype, serverRank_, TAG_REQUEST, comm_);
      }
      ++sent_;
      Drain();
    }
    // Give the server a moment to answer the last of them; fresh ACQUIREs
    // are meant to be left queued.
    for (int quiet = o_.freshAcquiresOnly ? 25 : 0; quiet < 25;) {
      quiet = Drain() ? 0 : quiet + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    held_.clear();
  }

  // Segments for the record's key, as a maker would have made them before
  // its CREATE: sometimes shaped by their metadata, sometimes not. Held for
  // a while, then let go whether or not the server took them.
  void MakeSegments(const RasterRequest& r) {
    client::RasterData data;
    RasterMetadata m{};
    m.lineBytes = static_cast<std::uint32_t>(Below(random_, 2) ? Below(random_, 1024) : random_());
    m.lineCount = static_cast<std::uint32_t>(Below(random_, 2) ? Below(random_, 64) : random_());
    m.mpaBytes = static_cast<std::uint32_t>(Below(random_, 2) ? Below(random_, 512) : random_());
    m.singleLine = static_cast<std::uint8_t>(Below(random_, 2));
    m.mpaPerLine = static_cast<std::uint8_t>(Below(random_, 2));
    m.entryCount = static_cast<std::uint32_t>(Below(random_, 2) ? Below(random_, 20) : random_());
    const RasterLengths l = DeriveLengths(m);
    if (!l.wrapped && l.rasterLength < (1u << 20) && l.mpaLength < (1u << 20) &&
        l.blockLength < (1u << 20) && Below(random_, 2) == 0) {
      data = client::RasterData::Shaped(m);
    } else {
      data.block.assign(Below(random_, 2) ? kMetadataBlockUnit : Below(random_, 8192), 0);
      std::memcpy(data.block.data(), &m, std::min(data.block.size(), sizeof(m)));
      data.raster.resize(Below(random_, 4096));
      data.mpa.resize(Below(random_, 4096));
    }
    try {
      held_.push_back(client::StoredSegments::StoreInSharedMemory(KeyText(r), data));
      ++segmentSets_;
    } catch (const SharedMemoryError&) {
      // A name no segment can have, or one the server holds already.
    }
    if (held_.size() > 16) held_.pop_front();
  }

  // Takes in every answer that has arrived; true when there was one.
  bool Drain() {
    if (comm_ == MPI_COMM_NULL) return false;
    bool any = false;
    for (;;) {
      int flag = 0;
      MPI_Status status;
      MPI_Iprobe(serverRank_, MPI_ANY_TAG, comm_, &flag, &status);
      if (!flag) return any;
      int bytes = 0;
      MPI_Get_count(&status, MPI_BYTE, &bytes);
      std::vector<unsigned char> buffer(static_cast<std::size_t>(std::max(bytes, 1)));
      MPI_Recv(buffer.data(), bytes, MPI_BYTE, serverRank_, status.MPI_TAG, comm_, MPI_STATUS_IGNORE);
      ++answers_;
      any = true;
    }
  }

  MPI_Comm parent_;
  const Assignment a_;
  const JunkOptions o_;
  Random random_;
  const bool memoryMode_;
  MPI_Comm comm_ = MPI_COMM_NULL;
  int serverRank_ = 0;
  bool connected_ = false;
  std::vector<std::array<char, kKeyHashSize>> keys_;  // recently sent key fields
  std::deque<std::unique_ptr<client::StoredSegments>> held_;
  std::int64_t sent_ = 0;
  std::int64_t wrongSize_ = 0;
  std::int64_t wrongTag_ = 0;
  std::int64_t answers_ = 0;
  std::int64_t segmentSets_ = 0;
};

}  // namespace

int RunJunkWorker(MPI_Comm parent, const Assignment& assignment, const JunkOptions& options) {
  return JunkWorker(parent, assignment, options).Run();
}

}  // namespace tessera::job
