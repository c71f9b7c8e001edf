// The worker client library: what a render worker needs to use a Tessera
// raster cache server.
//
//   auto server = RasterCacheClient::ConnectToLrcs(lrcsHost, workerId, timeout);
//   RasterRequest r = server->MakeRequest(key, jobId, surface, xObjNum);
//   switch (server->Acquire(r)) { ... }
//
// A worker asks for every raster (Acquire). FIRSTOCCUR or CREATE: it
// announces the size (Commit) and, told CREATE, makes the raster, stores it
// (StoreInSharedMemory or WriteRasterFiles) and reports it (Create). ACQUIRE:
// the raster is in shared memory (ReadFromSharedMemory). ACQUIREFROMDISK: it
// is in a cache directory (ReadRasterFiles). ABORT: the worker renders the
// object for itself.
//
// The client rings its server's bell after each request and sleeps on its
// own until the answer comes (see wire/bell_board.h), where the server is on
// this host; elsewhere it polls. Either way only MPI carries the records.
//
// A server that dies costs the worker its cache, never its job: while it
// waits, the client watches the server's process (on this host, through its
// bell board) and asks the worker's own check (SetServerLostCheck: the
// worker's controller may know what no process id can tell, a server of
// another host gone or stopped). Once the server is lost every request
// answers ABORT at once, without a word on the wire, and the worker renders
// alone; serverLost() says so.
//
// Threads: one RasterCacheClient per thread; it has one request outstanding
// at a time, besides a CREATE sent by CreateHolding. MPI must be
// initialised (MPI_THREAD_MULTIPLE not required).
#ifndef TESSERA_PEERS_WORKER_CLIENT_RASTER_CACHE_CLIENT_H_
#define TESSERA_PEERS_WORKER_CLIENT_RASTER_CACHE_CLIENT_H_

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/raster_segments.h"
#include "wire/wire_records.h"

namespace tessera {
class BellLine;
}  // namespace tessera

namespace tessera::client {

class StoredSegments;

class RasterCacheClient {
 public:
  // Looks up the service name lrcsHost + workerId (retrying while the LRCS
  // has not published it yet) and connects. Null when it could not within
  // `timeout`. To an LRCS started in a lost one's place, pass the lost
  // one's port (port()): the name may still give it until the new LRCS
  // has published its own.
  static std::unique_ptr<RasterCacheClient> ConnectToLrcs(const std::string& lrcsHost,
                                                          std::int32_t workerId,
                                                          std::chrono::seconds timeout,
                                                          const std::string& stalePort = "");
  // Mode 4: the GRCS at `grcsRank` of the spawn intercommunicator `parent`.
  static std::unique_ptr<RasterCacheClient> UseGrcs(MPI_Comm parent, int grcsRank,
                                                    std::int32_t workerId);

  // Disconnects from an LRCS (this waits until the LRCS ends its run);
  // from a lost server it does not, since that would wait for ever.
  ~RasterCacheClient();
  RasterCacheClient(const RasterCacheClient&) = delete;
  RasterCacheClient& operator=(const RasterCacheClient&) = delete;

  // `lost` is asked now and then while an answer is awaited; true: the
  // server is gone, and the wait ends as if it had answered ABORT. It runs
  // on the calling thread, inside Acquire, Commit and Create.
  void SetServerLostCheck(std::function<bool()> lost) { lostCheck_ = std::move(lost); }
  // True once the server was found gone: nothing more is sent to it.
  bool serverLost() const { return lost_; }
  // Marks the server lost, for a worker that learned it between requests.
  void LoseServer();

  // A request record for `key` from this worker. The record carries the
  // key whole: a key has 1 to 35 characters, none of them NUL, and any
  // other throws std::invalid_argument ("a key has 1 to 35 characters, not
  // 36"), since cut short it would name another raster.
  RasterRequest MakeRequest(const std::string& key, std::int32_t jobId, std::int32_t surface,
                            std::int32_t xObjNum) const;

  // Each sends its request on tag 22 and, where the server answers, waits
  // for the answer and returns its code; the answer's record is in `r`.
  std::int32_t Acquire(RasterRequest& r);
  std::int32_t Commit(RasterRequest& r, std::uint64_t rasterSize);
  // In a memory mode the server answers CREATE (with ACQUIRE); otherwise it
  // does not, and this returns -1 at once.
  std::int32_t Create(RasterRequest& r, bool answered);
  // In a memory mode, the CREATE of a raster stored in `segments`, which the
  // client keeps until the server has answered, without waiting for it: the
  // worker renders on while the server takes hold of the raster. The answer
  // is taken with the next request's (the server answers a worker's
  // requests in order), or by TakeCreateAnswer, which a worker calls before
  // it tells anybody else that the raster is made.
  void CreateHolding(RasterRequest& r, std::unique_ptr<StoredSegments> segments);
  // Waits for the answer to the CREATE that CreateHolding sent, if any, and
  // lets go of its segments. Its code (ACQUIRE, or ABORT when the server
  // could not take the raster, is lost or did not answer within
  // `patience`), or -1 when none was awaited.
  std::int32_t TakeCreateAnswer(std::chrono::seconds patience = std::chrono::seconds::max());
  // Not answered. A record that cannot be sent loses the server, and a lost
  // server is sent nothing: serverLost() true after an unanswered Create or
  // an Abort means the record did not reach the server.
  void Abort(RasterRequest& r);

  // The port this client connected on; empty for the GRCS of mode 4.
  const std::string& port() const { return port_; }

  // Microseconds spent waiting for answers so far.
  std::int64_t waitMicros() const { return waitMicros_; }
  // The longest wait for one answer since the last call, in microseconds;
  // starts over.
  std::int64_t TakeSlowestMicros();

 private:
  RasterCacheClient(MPI_Comm comm, int serverRank, std::int32_t workerId, bool connected,
                    std::unique_ptr<BellLine> bells);
  std::int32_t Exchange(RasterRequest& r, std::int32_t type, bool answered);
  // Waits for the answer `receive` is posted for, as long as the server
  // lives and at most `patience`. False when it is lost or the patience
  // runs out (the receive is then cancelled, and the server lost).
  bool AwaitAnswer(MPI_Request* receive, std::chrono::seconds patience = std::chrono::seconds::max());
  // Takes the CREATE's answer if it is there, without waiting.
  void TestCreateAnswer();

  // A CREATE sent by CreateHolding whose answer has not been taken: the
  // answer lands here, and the segments stay held until it has.
  struct PendingCreate;
  std::unique_ptr<PendingCreate> pendingCreate_;

  MPI_Comm comm_;
  // The slot on the server's bell board, when the server is on this host
  // and offers one: this client rings after each request and sleeps on
  // its own bell for the answer. Null: the answer is polled for.
  std::unique_ptr<BellLine> bells_;
  const int serverRank_;
  const std::int32_t workerId_;
  const bool connected_;  // an accepted connection, disconnected at the end
  // The server's process id on this host (from its bell board), else 0.
  const int serverProcess_;
  std::function<bool()> lostCheck_;
  std::string port_;
  bool lost_ = false;
  std::int64_t waitMicros_ = 0;
  std::int64_t slowestMicros_ = 0;
};

// A raster as the workers make it: the metadata block (its RasterMetadata at
// the start, its length in its last four bytes), the raster bytes and the
// MPA bytes.
struct RasterData {
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> raster;
  std::vector<std::uint8_t> mpa;

  // Sizes the three parts from `metadata` and writes the metadata block.
  static RasterData Shaped(const RasterMetadata& metadata);
  RasterMetadata metadata() const;
};

// The raster's three segments, made and filled by this worker, held until
// destroyed (keep them until the server has answered the CREATE).
class StoredSegments {
 public:
  // Copies `data` into new segments. Throws SharedMemoryError.
  static std::unique_ptr<StoredSegments> StoreInSharedMemory(const std::string& key,
                                                             const RasterData& data);
  // New segments of the sizes `metadata` gives, mapped for the worker to
  // render into in place (raster(), mpa(), block()), with nothing copied:
  // the metadata block already holds `metadata` at its start and its
  // length in its last four bytes, the rest is zero. Their pages are taken
  // and mapped now, so a full /dev/shm fails here (ENOSPC) and never later
  // as a write. Report the raster (Create) once it is rendered whole; the
  // mappings go with the object. Throws SharedMemoryError.
  static std::unique_ptr<StoredSegments> MakeInSharedMemory(const std::string& key,
                                                            const RasterMetadata& metadata);
  struct Bytes {
    std::uint8_t* data;
    std::size_t size;
  };
  Bytes raster() const { return BytesOf(RasterSegmentSet::kRaster); }
  Bytes mpa() const { return BytesOf(RasterSegmentSet::kMpa); }
  Bytes block() const { return BytesOf(RasterSegmentSet::kMetadata); }

 private:
  Bytes BytesOf(RasterSegmentSet::Slot slot) const;
  RasterSegmentSet segments_;
  std::optional<SegmentView> views_[3];  // by slot, made in place only
};

// A cached raster read in place: its three segments held and mapped
// read-only, for as long as the object lives. Nothing is copied, so taking
// one costs the same for any size.
class MappedRaster {
 public:
  struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
  };
  Bytes raster() const { return BytesOf(RasterSegmentSet::kRaster); }
  Bytes mpa() const { return BytesOf(RasterSegmentSet::kMpa); }
  Bytes block() const { return BytesOf(RasterSegmentSet::kMetadata); }

 private:
  friend MappedRaster MapFromSharedMemory(const std::string& key, bool populate);
  Bytes BytesOf(RasterSegmentSet::Slot slot) const;
  RasterSegmentSet segments_;
  std::optional<SegmentView> views_[3];  // by slot; none where copied
  std::vector<std::uint8_t> copies_[3];  // small segments, read whole
};

// Up to this size a segment is read into the MappedRaster rather than
// mapped: setting a mapping up and tearing it down costs more than the copy.
constexpr std::size_t kCopiedSegmentBytes = 64 << 10;

// Opens the three segments of a cached raster and holds them for as long as
// the MappedRaster lives: the raster segment is mapped, the MPA part and the
// metadata block too unless they are small (kCopiedSegmentBytes), when they
// are read. With `populate`, the mappings' pages are set up now, all at once,
// for a worker that will touch the raster whole, rather than one by one as
// they are first touched. Throws SharedMemoryError.
MappedRaster MapFromSharedMemory(const std::string& key, bool populate = false);

// The same raster copied out of shared memory, for a worker that wants its
// own copy. Throws SharedMemoryError.
RasterData ReadFromSharedMemory(const std::string& key);

// The raster's two files in `directory` (ending in '/'): directory + key +
// "_R" holds the raster bytes, directory + key + "_M" the MPA bytes and then
// the metadata block. The directory may be shared with other users (mode
// 1777).
//
// Each file is written under an unfinished name of this worker's own
// (UnfinishedRasterFileName: made exclusively, never through a link) and
// linked to its name when whole, never over another's: a file of this
// user's own already under the name (a killed maker's leftover) is
// replaced; anything else there (another user's file, a link, a fifo, a
// directory) stays, and the write fails with EEXIST. False when either file
// cannot be written, with errno saying why and nothing of the raster's left
// behind; `*failedName`, when given, is then the name the failure was at,
// for the message.
bool WriteRasterFiles(const std::string& directory, const std::string& key, const RasterData& data);
bool WriteRasterFiles(const std::string& directory, const std::string& key, const RasterData& data,
                      std::string* failedName);
// Reads the two files when both are regular files of this user's own that
// nobody else may write, opened without following a link or blocking on a
// fifo; false otherwise (errno EACCES: not ours; ELOOP: a link), or when
// either cannot be read whole or its block length is wrong.
bool ReadRasterFiles(const std::string& directory, const std::string& key, RasterData* data);

}  // namespace tessera::client

#endif  // TESSERA_PEERS_WORKER_CLIENT_RASTER_CACHE_CLIENT_H_
