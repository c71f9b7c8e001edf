#include "peers/worker_client/raster_cache_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "storage/raster_files.h"
#include "wire/bell_board.h"
#include "wire/mpi_wait.h"

namespace tessera::client {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Cancels a receive that will not be waited for.
void CancelReceive(MPI_Request* receive) {
  if (*receive == MPI_REQUEST_NULL) return;
  MPI_Cancel(receive);
  MPI_Request_free(receive);
}

}  // namespace

struct RasterCacheClient::PendingCreate {
  MPI_Request receive = MPI_REQUEST_NULL;
  RasterRequest answer{};
  std::unique_ptr<StoredSegments> segments;
  ~PendingCreate() { CancelReceive(&receive); }
};

RasterCacheClient::RasterCacheClient(MPI_Comm comm, int serverRank, std::int32_t workerId,
                                     bool connected, std::unique_ptr<BellLine> bells)
    : comm_(comm),
      bells_(std::move(bells)),
      serverRank_(serverRank),
      workerId_(workerId),
      connected_(connected),
      serverProcess_(bells_ ? bells_->serverProcess() : 0) {}

RasterCacheClient::~RasterCacheClient() {
  // A disconnect waits for every receive posted to end. A server that
  // ended its run with the CREATE still queued never answers it.
  TakeCreateAnswer(std::chrono::seconds(10));
  bells_.reset();
  // A disconnect waits for the server's own, which a dead one never makes.
  if (serverProcess_ > 0 && ProcessGone(serverProcess_)) lost_ = true;
  if (connected_ && !lost_ && comm_ != MPI_COMM_NULL) MPI_Comm_disconnect(&comm_);
}

void RasterCacheClient::LoseServer() {
  lost_ = true;
  // The dead server's board goes once nobody holds it.
  bells_.reset();
}

std::unique_ptr<RasterCacheClient> RasterCacheClient::ConnectToLrcs(const std::string& lrcsHost,
                                                                    std::int32_t workerId,
                                                                    std::chrono::seconds timeout,
                                                                    const std::string& stalePort) {
  const std::string service = lrcsHost + std::to_string(workerId);
  char port[MPI_MAX_PORT_NAME] = {};
  const auto deadline = Clock::now() + timeout;
  // The LRCS publishes its workers' ports one after another, as each
  // connects: ours may not be there yet.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  while (MPI_Lookup_name(service.c_str(), MPI_INFO_NULL, port) != MPI_SUCCESS ||
         (!stalePort.empty() && stalePort == port)) {
    if (Clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  MPI_Comm comm = MPI_COMM_NULL;
  if (MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &comm) != MPI_SUCCESS) return nullptr;
  MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
  // The LRCS offers our bell slot under the port it gave us.
  auto client = std::unique_ptr<RasterCacheClient>(new RasterCacheClient(
      comm, 0, workerId, true, BellLine::Take(LrcsBellService(lrcsHost), BellTag(port))));
  client->port_ = port;
  return client;
}

std::unique_ptr<RasterCacheClient> RasterCacheClient::UseGrcs(MPI_Comm parent, int grcsRank,
                                                              std::int32_t workerId) {
  // The GRCS offers a worker of its own host the slot tagged with its number.
  return std::unique_ptr<RasterCacheClient>(new RasterCacheClient(
      parent, grcsRank, workerId, false,
      BellLine::Take(kGrcsBellService, BellTag(std::to_string(workerId)))));
}

RasterRequest RasterCacheClient::MakeRequest(const std::string& key, std::int32_t jobId,
                                             std::int32_t surface, std::int32_t xObjNum) const {
  // The record carries the key whole or not at all: a key cut short, at
  // the record's end or at a NUL, would be another raster's.
  if (key.empty() || key.size() >= kKeyHashSize) {
    throw std::invalid_argument("a key has 1 to " + std::to_string(kKeyHashSize - 1) +
                                " characters, not " + std::to_string(key.size()));
  }
  if (key.find('\0') != std::string::npos) {
    throw std::invalid_argument("a key has no NUL character");
  }
  RasterRequest r{};
  std::memcpy(r.keyHash, key.data(), key.size());
  r.jobId = jobId;
  r.surface = surface;
  r.xObjNum = xObjNum;
  r.workerRank = workerId_;
  return r;
}

std::int32_t RasterCacheClient::Exchange(RasterRequest& r, std::int32_t type, bool answered) {
  r.requestType = type;
  r.workerRank = workerId_;
  if (pendingCreate_) TestCreateAnswer();
  if (lost_) {
    r.requestType = ABORT;  // no server, no raster
    return answered ? ABORT : -1;
  }
  // The receive is posted first, so that the answer lands in place however
  // soon it comes.
  RasterRequest answer{};
  MPI_Request receive = MPI_REQUEST_NULL;
  if (answered && MPI_Irecv(&answer, 1, requestDatatype, serverRank_, TAG_REQUEST, comm_,
                            &receive) != MPI_SUCCESS) {
    receive = MPI_REQUEST_NULL;
  }
  const bool sent = MPI_Send(&r, 1, requestDatatype, serverRank_, TAG_REQUEST, comm_) == MPI_SUCCESS;
  if (bells_) bells_->RingServer();
  if (!sent) LoseServer();
  if (!answered) return -1;
  if (!sent || receive == MPI_REQUEST_NULL || !AwaitAnswer(&receive)) {
    CancelReceive(&receive);
    // A server that is gone, or a connection that failed, answers nothing
    // more: the worker goes on without it.
    LoseServer();
    r.requestType = ABORT;  // no answer means no raster
  } else {
    r = answer;
  }
  // A CREATE's answer came before this one.
  if (pendingCreate_) TestCreateAnswer();
  return r.requestType;
}

bool RasterCacheClient::AwaitAnswer(MPI_Request* receive, std::chrono::seconds patience) {
  const Clock::time_point start = Clock::now();
  BellWait wait;
  // A server of another host cannot ring: its answers are polled for.
  if (bells_ && bells_->ownBell() != nullptr) {
    wait.bell = bells_->ownBell();
    wait.everySenderRings = [] { return true; };  // the server rings every answer
    // A cached raster's answer takes the server tens of microseconds:
    // polling that long is cheaper than being woken (measured: 100 us of
    // polling beat 30 us at every pace, see bench/run.sh).
    wait.spin = std::chrono::microseconds(100);
  }
  const Clock::time_point deadline =
      patience == std::chrono::seconds::max() ? Clock::time_point::max() : start + patience;
  wait.peerGone = [this, deadline] {
    return (serverProcess_ > 0 && ProcessGone(serverProcess_)) || (lostCheck_ && lostCheck_()) ||
           Clock::now() > deadline;
  };
  const bool answered = WaitGently(receive, MPI_STATUS_IGNORE, wait) == MPI_SUCCESS;
  if (!answered) {
    CancelReceive(receive);
    LoseServer();
  }
  const std::int64_t waited = MicrosSince(start);
  waitMicros_ += waited;
  slowestMicros_ = std::max(slowestMicros_, waited);
  return answered;
}

void RasterCacheClient::CreateHolding(RasterRequest& r, std::unique_ptr<StoredSegments> segments) {
  TakeCreateAnswer();  // one at a time
  r.requestType = CREATE;
  r.workerRank = workerId_;
  if (lost_) {
    r.requestType = ABORT;
    return;  // nobody to take them: the segments go
  }
  auto pending = std::make_unique<PendingCreate>();
  if (MPI_Irecv(&pending->answer, 1, requestDatatype, serverRank_, TAG_REQUEST, comm_, &pending->receive) !=
      MPI_SUCCESS) {
    pending->receive = MPI_REQUEST_NULL;
    Exchange(r, CREATE, /*answered=*/true);  // as Create does
    return;
  }
  const bool sent = MPI_Send(&r, 1, requestDatatype, serverRank_, TAG_REQUEST, comm_) == MPI_SUCCESS;
  if (bells_) bells_->RingServer();
  if (!sent) {
    LoseServer();
    return;
  }
  pending->segments = std::move(segments);
  pendingCreate_ = std::move(pending);
}

void RasterCacheClient::TestCreateAnswer() {
  int done = 0;
  if (MPI_Test(&pendingCreate_->receive, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
    LoseServer();
    done = 1;
  }
  if (done || lost_) pendingCreate_.reset();
}

std::int32_t RasterCacheClient::TakeCreateAnswer(std::chrono::seconds patience) {
  if (!pendingCreate_) return -1;
  const std::unique_ptr<PendingCreate> pending = std::move(pendingCreate_);
  if (lost_ || !AwaitAnswer(&pending->receive, patience)) return ABORT;
  return pending->answer.requestType;
}

std::int64_t RasterCacheClient::TakeSlowestMicros() {
  const std::int64_t slowest = slowestMicros_;
  slowestMicros_ = 0;
  return slowest;
}

std::int32_t RasterCacheClient::Acquire(RasterRequest& r) { return Exchange(r, ACQUIRE, true); }

std::int32_t RasterCacheClient::Commit(RasterRequest& r, std::uint64_t rasterSize) {
  r.rasterSize = rasterSize;
  return Exchange(r, COMMIT, true);
}

std::int32_t RasterCacheClient::Create(RasterRequest& r, bool answered) {
  return Exchange(r, CREATE, answered);
}

void RasterCacheClient::Abort(RasterRequest& r) { Exchange(r, ABORT, false); }

RasterData RasterData::Shaped(const RasterMetadata& metadata) {
  const RasterLengths l = DeriveLengths(metadata);
  RasterData d;
  d.block.assign(l.blockLength, 0);
  std::memcpy(d.block.data(), &metadata, sizeof(metadata));
  std::memcpy(d.block.data() + l.blockLength - 4, &l.blockLength, 4);
  d.raster.resize(l.rasterLength);
  d.mpa.resize(l.mpaLength);
  return d;
}

RasterMetadata RasterData::metadata() const {
  RasterMetadata m{};
  std::memcpy(&m, block.data(), std::min(block.size(), sizeof(m)));
  return m;
}

namespace {

// The segments a worker makes are its alone until its server has taken hold
// of them at CREATE: a worker killed in between (with its whole job, say)
// leaves them, so it records them where the next server of the host finds
// and reclaims them. The record goes when the worker ends in order.
void RecordMadeSegments() {
  static const bool started = [] {
    SharedSegment::StartHoldingRecord(SharedSegment::RecordScope::kMadeOnly);
    std::atexit(SharedSegment::EndHoldingRecord);
    return true;
  }();
  (void)started;
}

}  // namespace

std::unique_ptr<StoredSegments> StoredSegments::StoreInSharedMemory(const std::string& key,
                                                                    const RasterData& data) {
  RecordMadeSegments();
  auto stored = std::unique_ptr<StoredSegments>(new StoredSegments);
  const std::vector<std::uint8_t>* parts[3] = {&data.raster, &data.mpa, &data.block};
  // The metadata last: a reader that finds it finds the others complete.
  for (RasterSegmentSet::Slot slot :
       {RasterSegmentSet::kRaster, RasterSegmentSet::kMpa, RasterSegmentSet::kMetadata}) {
    const std::vector<std::uint8_t>& bytes = *parts[slot];
    const std::string name = SegmentName(key, slot);
    // Written through the descriptor: the kernel copies the bytes into the
    // segment's pages as it takes them (a full /dev/shm is a short write,
    // ENOSPC), and no mapping is set up, faulted in and torn down.
    auto segment = SharedSegment::Create(name, bytes.size(), SharedSegment::Fill::kByCopy);
    errno = 0;
    if (segment->WriteAt(0, bytes.data(), bytes.size()) != bytes.size()) {
      throw SharedMemoryError(errno != 0 ? errno : ENOSPC, name);
    }
    stored->segments_.slots[slot] = std::move(segment);
  }
  return stored;
}

std::unique_ptr<StoredSegments> StoredSegments::MakeInSharedMemory(const std::string& key,
                                                                   const RasterMetadata& metadata) {
  RecordMadeSegments();
  const RasterLengths lengths = DeriveLengths(metadata);
  auto stored = std::unique_ptr<StoredSegments>(new StoredSegments);
  const std::uint64_t sizes[3] = {lengths.rasterLength, lengths.mpaLength, lengths.blockLength};
  for (RasterSegmentSet::Slot slot :
       {RasterSegmentSet::kRaster, RasterSegmentSet::kMpa, RasterSegmentSet::kMetadata}) {
    auto segment = SharedSegment::Create(SegmentName(key, slot), sizes[slot], SharedSegment::Fill::kThroughMapping);
    stored->views_[slot].emplace(segment->Map(SegmentAccess::kReadWrite, /*populate=*/true));
    stored->segments_.slots[slot] = std::move(segment);
  }
  const Bytes block = stored->block();
  if (block.size >= sizeof(metadata) + 4) {
    std::memcpy(block.data, &metadata, sizeof(metadata));
    std::memcpy(block.data + block.size - 4, &lengths.blockLength, 4);
  }
  return stored;
}

StoredSegments::Bytes StoredSegments::BytesOf(RasterSegmentSet::Slot slot) const {
  if (!views_[slot]) return {nullptr, 0};
  return {views_[slot]->data(), views_[slot]->size()};
}

MappedRaster::Bytes MappedRaster::BytesOf(RasterSegmentSet::Slot slot) const {
  if (!views_[slot]) return {copies_[slot].data(), copies_[slot].size()};
  return {views_[slot]->data(), views_[slot]->size()};
}

MappedRaster MapFromSharedMemory(const std::string& key, bool populate) {
  MappedRaster mapped;
  OpenRasterSegments(key, &mapped.segments_);
  for (int slot = 0; slot < 3; ++slot) {
    const SharedSegment& segment = *mapped.segments_.slots[slot];
    const std::uint64_t size = segment.sizeAsOpened();
    if (slot != RasterSegmentSet::kRaster && size <= kCopiedSegmentBytes) {
      std::vector<std::uint8_t>& copy = mapped.copies_[slot];
      copy.resize(size);
      copy.resize(segment.ReadAt(0, copy.data(), copy.size()));
    } else {
      mapped.views_[slot].emplace(segment.Map(SegmentAccess::kReadOnly, populate));
    }
  }
  return mapped;
}

RasterData ReadFromSharedMemory(const std::string& key) {
  RasterSegmentSet segments;
  OpenRasterSegments(key, &segments);
  RasterData d;
  std::vector<std::uint8_t>* parts[3] = {&d.raster, &d.mpa, &d.block};
  // Read through the descriptors: a copy by the kernel, with no mapping of
  // ours to set up and fault in, and none that a segment cut short by
  // somebody else could kill this process through (SIGBUS).
  for (int slot = 0; slot < 3; ++slot) {
    parts[slot]->resize(segments.slots[slot]->sizeAsOpened());
    parts[slot]->resize(segments.slots[slot]->ReadAt(0, parts[slot]->data(), parts[slot]->size()));
  }
  return d;
}

namespace {

bool WriteAll(std::FILE* file, const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Reads the file `path` whole when it is a regular file of this user's own
// that nobody else may write, opened without following a link: anything
// else under a raster's name (another user's forged file, a link, a fifo
// that would block the read for ever, a directory) is not read. False then,
// with errno saying why (EACCES: not ours; ELOOP: a link).
bool ReadWhole(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::FILE* file = OpenOwnFileForReading(path);
  if (file == nullptr) return false;
  // Read straight into place at the size the file has, then on for what
  // was added meanwhile (none: a raster's file is whole once linked).
  struct stat st;
  const std::size_t size = fstat(fileno(file), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  bytes->resize(size);
  std::size_t got = size > 0 ? std::fread(bytes->data(), 1, size, file) : 0;
  bytes->resize(got);
  std::uint8_t buffer[65536];
  for (std::size_t n; got == size && (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  const bool ok = !std::ferror(file);
  const int error = errno;
  std::fclose(file);
  if (!ok) errno = error;
  return ok;
}

// Deletes `path` when it is a regular file of ours, leaving errno as it was.
void DeleteOwnFile(const std::string& path) {
  const int error = errno;
  DeleteFileAt(path);
  errno = error;
}

// Writes `parts` one after another into directory + name, through an
// unfinished name of this worker's own (made exclusively, never through a
// link, with a random part nobody can foresee), which is then linked to the
// real name: a reader sees the whole file or none. The real name is taken
// only where it is free or holds a file of this user's own (an earlier,
// killed maker's leftover, replaced); anything else there stays, and the
// write fails (EEXIST). `*failedName` becomes the name a failure was at.
bool WriteWhole(const std::string& directory, const std::string& name,
                std::initializer_list<const std::vector<std::uint8_t>*> parts, std::string* failedName) {
  const std::string path = directory + name;
  static const std::string host = ThisHostName();
  const std::string temp = UnfinishedRasterFileName(directory, name, host, CurrentProcessId());
  *failedName = temp;
  std::FILE* file = CreateOwnFile(temp);
  if (file == nullptr) return false;
  bool ok = true;
  for (const std::vector<std::uint8_t>* part : parts) ok = ok && WriteAll(file, *part);
  int error = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;  // a buffered write's failure shows at the close at the latest
    error = errno;
  }
  if (!ok) errno = error;
  if (ok) {
    *failedName = path;
    ok = LinkReplacingOwnLeftover(temp, path);
  }
  DeleteOwnFile(temp);  // linked, or given up
  if (ok) failedName->clear();
  return ok;
}

}  // namespace

bool WriteRasterFiles(const std::string& directory, const std::string& key, const RasterData& data) {
  std::string failedName;
  return WriteRasterFiles(directory, key, data, &failedName);
}

bool WriteRasterFiles(const std::string& directory, const std::string& key, const RasterData& data,
                      std::string* failedName) {
  std::string ignored;
  if (failedName == nullptr) failedName = &ignored;
  // The raster this worker was told to make is its own to write.
  if (!WriteWhole(directory, key + kRasterSuffix, {&data.raster}, failedName)) return false;
  if (WriteWhole(directory, key + kMpaSuffix, {&data.mpa, &data.block}, failedName)) return true;
  // No raster file without its MPA file (a full disk, another user's file
  // under the MPA file's name): it would stay behind. It is ours, linked a
  // moment ago.
  DeleteOwnFile(directory + key + kRasterSuffix);
  return false;
}

bool ReadRasterFiles(const std::string& directory, const std::string& key, RasterData* data) {
  std::vector<std::uint8_t> mpaFile;
  if (!ReadWhole(directory + key + kRasterSuffix, &data->raster) ||
      !ReadWhole(directory + key + kMpaSuffix, &mpaFile) || mpaFile.size() < kMetadataBlockUnit) {
    return false;
  }
  std::uint32_t blockLength = 0;
  std::memcpy(&blockLength, mpaFile.data() + mpaFile.size() - 4, 4);
  if (blockLength == 0 || blockLength % kMetadataBlockUnit != 0 || blockLength > mpaFile.size()) {
    return false;
  }
  const std::size_t mpaLength = mpaFile.size() - blockLength;
  data->mpa.assign(mpaFile.begin(), mpaFile.begin() + mpaLength);
  data->block.assign(mpaFile.begin() + mpaLength, mpaFile.end());
  return true;
}

}  // namespace tessera::client
