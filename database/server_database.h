// The raster cache database of one server process: every raster it knows,
// the requesters parked on rasters still being made, the jobs that use each
// raster, and the running totals.
//
// Threads: the dispatching thread (the main thread, or the listener
// answering a request on arrival, never both at once) runs every operation
// below, holding `mutex` for the whole dispatch of one request (a job end
// lets it go while it waits for a transfer). In an LRCS with the global cache the raster reader thread
// takes `mutex` only while it updates an entry and the totals, never across
// a file copy, a segment load or a send; the raster writer thread touches
// an entry only while its copiesInFlight keeps it alive, and that count and
// the fetch counts only under copyMutex. Lock order: mutex, then copyMutex.
#ifndef TESSERA_DATABASE_SERVER_DATABASE_H_
#define TESSERA_DATABASE_SERVER_DATABASE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/live_counters.h"
#include "common/server_settings.h"
#include "database/cached_raster.h"
#include "database/database_file.h"
#include "database/raster_table.h"
#include "database/recent_hand_outs.h"
#include "database/transfer_queue.h"
#include "messaging/queued_request.h"
#include "platform/mutex.h"
#include "wire/records.h"

namespace tessera {

// What cacheRaster made of a CREATE.
enum class CacheOutcome {
  kCached,           // the entry is now RasterCached
  kNotFound,         // no entry: reported, or a late copy deleted in the GRCS
  kSegmentsMissing,  // the raster's shared memory could not be opened: aborted
};

class ServerDatabase {
 public:
  // The role is the process's (isGRCS). An LRCS with the global cache gets
  // its two transfer queues and, unless told otherwise (tests that play the
  // threads' part themselves), the threads that serve them.
  explicit ServerDatabase(const ServerSettings* settings, bool startTransfers = true);
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // --- Create, commit and acquire -----------------------------------------

  // ACQUIRE: true when the key was known; then `*state` is the entry's state
  // after the job's use was recorded (the request carries the merged marks),
  // a committed raster's requester is parked, and in an LRCS `*inShm` tells
  // whether a cached raster is in shared memory (if not, in memory mode, its
  // fetch is queued and answers the requester). A new key gets a
  // RasterFirstSeen entry and its job becomes active.
  bool acquireRaster(RasterRequest& request, ClientAddress& client, RasterState* state,
                     bool* inShm) TS_REQUIRES(mutex);

  // COMMIT: true when accepted (the entry is RasterCommitted and its size is
  // counted); otherwise `*state` says why. An unknown key is reported and
  // refused as RasterAborted.
  bool commitSharedRaster(RasterRequest& request, ClientAddress& client, RasterState* state,
                          bool* inShm) TS_REQUIRES(mutex);

  // CREATE: the raster has been made and stored.
  CacheOutcome cacheRaster(const RasterRequest& request, const ClientAddress& client) TS_REQUIRES(mutex);

  // ABORT: true when the key was known; its parked requesters get ABORT.
  bool abortRaster(const RasterRequest& request) TS_REQUIRES(mutex);

  // A worker crashed: the rasters it had committed to make and not made
  // are aborted, so that nobody waits for them for ever. Returns how many.
  int abortCommitsOf(std::int32_t workerRank, const RasterRequest& request) TS_REQUIRES(mutex);
  // GRCS: LRCS `lrcsNumber` is lost: the rasters it had committed to make
  // (for its workers) and not delivered are aborted. Returns how many.
  int abortCommitsOfLrcs(std::int32_t lrcsNumber, const RasterRequest& request) TS_REQUIRES(mutex);
  // LRCS: the GRCS is lost. Whoever waits here for a raster that another
  // host was making is answered ABORT, and the raster may be made here
  // next time it is asked for. Returns how many rasters that was.
  int abandonGlobalWaits(const RasterRequest& request) TS_REQUIRES(mutex);

  // Merges one job's marks into the entry; the merged values come back in
  // markA and markB when the job was already recorded.
  static void recordJobUse(RasterEntry& entry, std::int32_t jobId, std::int32_t& markA,
                           std::int32_t& markB);
  void recordJobUseForKey(RasterRequest& request) TS_REQUIRES(mutex);

  // Answers every parked requester of `entry`, each with its own job and
  // worker number, with a code chosen by the entry's state and role.
  void releaseWaitingClients(RasterEntry& entry, RasterRequest reply) TS_REQUIRES(mutex);
  // The code parked requesters of `entry` are answered with.
  std::int32_t releaseCode(const RasterEntry& entry, std::int32_t requestCode) const TS_REQUIRES(mutex);
  // Answers `parked` with `code`, each with its own job and worker number.
  // Needs no lock: it touches no entry. `fetched`: the raster has just
  // come from the global directory (the live counters' tier of the hits).
  void answerParked(const std::list<ClientAddress>& parked, RasterRequest reply, std::int32_t code,
                    const std::string& keyHash, bool fetched = false);

  // Sets the reply code and sends (AnswerClient), counting the answer.
  void answerClient(RasterRequest& record, const ClientAddress& client, std::int32_t code);
  // Counts what answering a client's `asked` request with `code` means: a
  // first, a hit or an ABORT. A hit's tier: the global directory for a
  // raster `fetched` from it for this answer, and for every hit of the
  // GRCS; else shared memory (ACQUIRE) or the local directory.
  void countAnswer(std::int32_t asked, std::int32_t code, std::int32_t client, bool fetched);
  // A parked requester is answered: its wait ends, and the answer counts.
  void countParkedAnswer(const ClientAddress& client, std::int32_t code, bool fetched);
  // Parks `client` for the live counters (its stamp), unless it is already.
  void markParked(ClientAddress& client);

  // Answers a requester whose raster is cached.
  void sendCachedRaster(RasterRequest reply, const ClientAddress& client, bool inShm) TS_REQUIRES(mutex);

  // LRCS with the global cache: asks the GRCS and acts on its answer.
  // `*waits` is true when the requester now waits for a fetch or a notice.
  void forwardToGRCS(RasterRequest reply, ClientAddress& client, bool* waits) TS_REQUIRES(mutex);

  // LRCS: queues a fetch from the global cache for `client`, or, for the
  // GRCS's notice (`notice`), for the first parked requester. False when
  // the key is unknown (reported).
  bool getRasterFromGRCS(const std::string& keyHash, std::int32_t jobId, std::int32_t markA,
                         std::int32_t markB, bool notice, const ClientAddress& client) TS_REQUIRES(mutex);

  // Parks `client` on the key's entry and sets its state. False when the key
  // is unknown (reported).
  bool putWorkerIntoRasterQueue(const std::string& keyHash, const ClientAddress& client,
                                RasterState state) TS_REQUIRES(mutex);

  // --- Job end and cleanup -------------------------------------------------

  // Drops job `jobId`'s claims and destroys every raster left unclaimed;
  // then deletes the database file of `dir`. Any number is a job's: the
  // controller chooses them, -1 included.
  void deleteRasters(std::int32_t jobId, const std::string& dir) TS_REQUIRES(mutex);
  // At shutdown: destroys every raster, tells the transfer threads to stop,
  // and deletes the database file of `dir`.
  void deleteAllRasters(const std::string& dir) TS_REQUIRES(mutex);

  // --- Database file ---------------------------------------------------------

  void writeDatabaseFile(const std::string& dir) TS_REQUIRES(mutex);
  void readDatabaseFile(const std::string& dir) TS_REQUIRES(mutex);

  // --- State -------------------------------------------------------------------

  const ServerSettings* const settings;
  const bool grcs;  // the process's role, fixed at construction

  // The database lock (see the class comment). The entries in `rasters`
  // are its too: the dispatching thread and the reader thread touch them
  // only with it held (the writer thread through copiesInFlight, below).
  Mutex mutex;
  RasterTable rasters TS_GUARDED_BY(mutex);
  std::uint64_t totalSize TS_GUARDED_BY(mutex) = 0;
  std::uint32_t rasterCount TS_GUARDED_BY(mutex) = 0;
  std::set<std::int32_t> activeJobs TS_GUARDED_BY(mutex);
  // A commitment was refused for the memory budget.
  bool budgetFullReported TS_GUARDED_BY(mutex) = false;

  // What this server has served and holds, for TesseraStat.
  LiveCounters counters;

  // LRCS in a memory mode: the segments of the rasters handed out last,
  // kept open until their readers have had them (see recent_hand_outs.h).
  RecentHandOuts recentHandOuts;

  // Present only in an LRCS with the global cache: the work of the raster
  // writer and reader threads, which copy rasters to and fetch them from
  // the global directory.
  std::unique_ptr<RasterTransferQueue> writeQueue;
  std::unique_ptr<RasterTransferQueue> readQueue;
  std::thread writerThread;
  std::thread readerThread;

  // Guards every entry's copiesInFlight and fetchesInFlight (fields of the
  // entries, which the analysis cannot tie to this lock: the functions
  // that touch them take it, or say they need it).
  Mutex copyMutex;
  // Signalled when a copy to, or a fetch from, the global cache has ended.
  CondVar copyDone;

 private:
  bool memoryMode() const { return (settings->sharedRCMode & kMemoryBit) != 0; }
  bool diskMode() const { return (settings->sharedRCMode & kDiskBit) != 0; }
  bool globalMode() const { return (settings->sharedRCMode & kGlobalBit) != 0; }
  // A GRCS whose clients are LRCSs.
  bool servesLrcs() const { return grcs && (settings->sharedRCMode & (kMemoryBit | kDiskBit)) != 0; }

  // LRCS: answers ABORT to a forwarded request (`asked`) the GRCS's answer
  // left without one.
  void abortForwarded(std::int32_t asked, RasterRequest& reply, const ClientAddress& client);
  // LRCS with the global cache: tells the GRCS that a raster whose
  // commitment it accepted from this LRCS will not come.
  void announceAbort(RasterEntry& entry, const RasterRequest& request) TS_REQUIRES(mutex);
  // Aborts every raster committed by `committer` and not made, answering
  // its waiters; removes what the committer left of it. Returns how many.
  int abortCommittedBy(std::int32_t committer, const RasterRequest& request) TS_REQUIRES(mutex);
  // Puts a fetch on the read queue; the entry now waits for it.
  void queueRead(std::unique_ptr<TransferItem> item) TS_REQUIRES(mutex);
  // Queues the fetch that brings a cached raster into this LRCS's shared
  // memory and answers `client`; answers ABORT when there is no reader.
  void queueFetch(RasterEntry& entry, const RasterRequest& request, const ClientAddress& client) TS_REQUIRES(mutex);
  // True when the raster is handed out from shared memory: its segments'
  // names are there to open.
  bool handOutFromSharedMemory(RasterEntry& entry) TS_REQUIRES(mutex);
  // Releases the raster's segments and deletes its files when it has any.
  void destroyRaster(std::unique_ptr<RasterEntry> entry) TS_REQUIRES(mutex);
  // Waits, letting the transfer threads update entries meanwhile, until no
  // copy or fetch of `entry` is queued or running.
  void waitForTransfers(RasterEntry& entry) TS_REQUIRES(mutex);
  // deleteRasters and deleteAllRasters: `jobId` is null for every raster.
  void deleteRastersOf(const std::int32_t* jobId, const std::string& dir) TS_REQUIRES(mutex);
};

}  // namespace tessera

#endif  // TESSERA_DATABASE_SERVER_DATABASE_H_
