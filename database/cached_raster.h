// One raster known to a server, and the table entry that holds it.
//
// Threads: the dispatching thread owns entries; the raster reader thread changes an
// entry it was handed under the database lock; the raster writer thread reads
// an entry whose copiesInFlight holds off its destruction.
#ifndef TESSERA_DATABASE_CACHED_RASTER_H_
#define TESSERA_DATABASE_CACHED_RASTER_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/server_settings.h"
#include "database/raster_key.h"
#include "database/raster_table.h"
#include "messaging/queued_request.h"
#include "platform/disk_cache.h"
#include "platform/mutex.h"
#include "storage/raster_segments.h"

namespace tessera {

enum RasterState : std::uint32_t {
  RasterFirstSeen = 0,  // asked for; nobody has promised to make it
  RasterCached = 1,     // exists and can be handed out
  RasterCommitted = 2,  // being made; askers wait in waitingClients
  RasterAborted = 3,    // making it failed or was cancelled, or memory had no room
};

struct CachedRaster {
  CachedRaster(std::string key, std::int32_t objectNumber, const ServerSettings* serverSettings);
  // Releases the raster's segments. Its files stay: only DeleteFiles removes them.
  ~CachedRaster();
  CachedRaster(const CachedRaster&) = delete;
  CachedRaster& operator=(const CachedRaster&) = delete;

  // Opens the raster's three segments and holds them through the record
  // of held segments. Returns them open, for the caller to keep or let go
  // of (the record holds them either way). Throws SharedMemoryError; the
  // raster is then not in shared memory.
  RasterSegmentSet OpenSharedSegments();

  // Writes the raster's segments into its two files in `directory` (empty:
  // the working directory); in a mode with the disk bit the raster is then
  // on disk. False on failure (reported), or when the raster is not in
  // shared memory. Raster writer thread: the segments are taken while
  // `takeUnder` (the database lock) is held; the write runs without it.
  bool WriteToDisk(const std::string& directory, Mutex* takeUnder, DiskCache* files = nullptr);

  // Creates and holds the raster's three segments from its files in
  // `directory`; sets size and inSharedMemory, and returns the size the
  // raster had before. On failure the raster is unchanged and
  // RasterFileError or SharedMemoryError is thrown. Raster reader thread.
  // The new segments are given to the raster while `adoptUnder` (the
  // database lock) is held; the load itself runs without it.
  std::uint64_t ReadFromDisk(const std::string& directory, Mutex* adoptUnder,
                             DiskCache* files = nullptr);

  // Deletes the raster's two files from the server's own directory,
  // reporting each failure on standard error; both deletions are tried.
  void DeleteFiles(bool grcs) const;

  // Shared so that the raster writer thread can keep the segments it copies
  // from held while the reader thread replaces them.
  std::shared_ptr<HeldRasterSegments> sharedSegments;
  bool inSharedMemory = false;
  // Its files exist in the server's own directory. Set by the raster
  // writer thread too, hence atomic.
  std::atomic<bool> onDisk{false};
  RasterState state = RasterFirstSeen;
  // Copies to, and fetches from, the global cache queued or running for
  // this raster; it is not destroyed before they end. Guarded by
  // ServerDatabase::copyMutex.
  int copiesInFlight = 0;
  int fetchesInFlight = 0;
  // Its files are in the global directory, or a copy there is queued or
  // running: it is never copied twice. Guarded by ServerDatabase::mutex.
  bool inGlobalCache = false;
  // The worker whose commitment was accepted, while the raster is being
  // made (in a GRCS serving LRCSs: the LRCS's number); -1 otherwise.
  std::int32_t committerRank = -1;
  // LRCS with the global cache: the GRCS accepted this LRCS's commitment,
  // so an abort here must be announced there.
  bool commitForwarded = false;
  std::uint64_t size = 0;        // raster and MPA bytes
  const ServerSettings* settings;
  std::list<ClientAddress> waitingClients;  // parked requesters, oldest first
  RasterKeyText keyHash;
  std::int32_t xObjNum;  // -1 for rasters read from the database file
};

// One job's use of a raster, with the largest marks its requests carried.
struct RasterJobUse {
  std::int32_t jobId;
  std::int32_t jobMarkA;
  std::int32_t jobMarkB;
};

// The job uses of a raster, in insertion order. Most rasters are used by
// one job at a time: that one is held in place; more go to the heap.
class RasterJobUses {
 public:
  RasterJobUse* begin() { return spilled_.empty() ? &first_ : spilled_.data(); }
  RasterJobUse* end() { return begin() + size(); }
  std::size_t size() const { return spilled_.empty() ? (hasFirst_ ? 1 : 0) : spilled_.size(); }
  bool empty() const { return size() == 0; }
  void push_back(const RasterJobUse& use);
  // Removes the use at `at`, keeping the order of the rest.
  void erase(RasterJobUse* at);

 private:
  RasterJobUse first_{};
  bool hasFirst_ = false;
  std::vector<RasterJobUse> spilled_;  // all of them, once there are two
};

struct RasterEntry : CachedRaster {
  using CachedRaster::CachedRaster;
  RasterJobUses jobUses;  // at most one per job, in insertion order
  RasterTableLink tableLink;  // the table's own
};

}  // namespace tessera

#endif  // TESSERA_DATABASE_CACHED_RASTER_H_
