#include "database/global_transfer.h"

#include <cerrno>
#include <cstdio>
#include <list>

#include "common/raster_log.h"
#include "messaging/replies.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/shared_memory.h"
#include "storage/raster_files.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

// The copy of `item`'s raster has ended, `copied` into the global directory
// or not.
void EndCopy(ServerDatabase& db, const TransferItem& item, bool copied) {
  db.counters.CopyEnded(copied);
  MutexLock lock(&db.copyMutex);
  --item.entry->copiesInFlight;
  db.copyDone.NotifyAll();
}

// The fetch of `item`'s raster has ended, whatever its outcome.
void EndFetch(ServerDatabase& db, const TransferItem& item) {
  MutexLock lock(&db.copyMutex);
  --item.entry->fetchesInFlight;
  db.copyDone.NotifyAll();
}

// The GRCS keeps a raster committed until it hears how its copy went; an
// LRCS that cannot deliver it says so, or the GRCS's waiters wait for ever.
void AnnounceAbort(const ServerDatabase& db, const TransferItem& item) {
  const RasterEntry& raster = *item.entry;
  LRCSCacheRasterAtGRCS(raster.keyHash, *db.settings, ABORT, item.jobId, raster.xObjNum,
                        item.jobMarkA, item.jobMarkB);
}

// The reply of a fetch: every field filled, from the item and the raster.
RasterRequest FetchReply(const TransferItem& item, std::uint64_t size) {
  RasterRequest reply{};
  const std::string& key = item.entry->keyHash;
  key.copy(reply.keyHash, kKeyHashSize - 1);
  reply.jobId = item.client.waitJobId;
  reply.surface = -1;
  reply.xObjNum = item.entry->xObjNum;
  reply.workerRank = item.client.clientWorkerRank;
  reply.rasterSize = size;
  reply.jobMarkA = item.jobMarkA;
  reply.jobMarkB = item.jobMarkB;
  return reply;
}

// Fetch failed: the requester and everyone parked on the raster get ABORT.
void AbortFetch(ServerDatabase& db, const TransferItem& item, RasterRequest reply) {
  db.counters.FetchEnded(false);
  db.countParkedAnswer(item.client, ABORT, false);
  AnswerClient(reply, item.client, ABORT);
  std::list<ClientAddress> parked;
  {
    MutexLock lock(&db.mutex);
    item.entry->state = RasterAborted;
    parked.swap(item.entry->waitingClients);
  }
  db.answerParked(parked, reply, ABORT, item.entry->keyHash);
}

}  // namespace

void writeRasterToGRCS(ServerDatabase& db, const TransferItem& item) {
  const ServerSettings& settings = *db.settings;
  RasterEntry& raster = *item.entry;
  if (runShutDown || grcsLost) {
    // The run is over and the GRCS may have ended, or the GRCS is gone: a
    // copy now could not be announced, and its files would stay in the
    // global directory for good.
    EndCopy(db, item, false);
    return;
  }
  const std::int32_t mode = settings.sharedRCMode;
  const std::string local = LocalRasterDirectory(settings);
  const std::string& global = settings.grcsDir;
  bool copied = false;
  try {
    bool inShm = false;
    {
      MutexLock lock(&db.mutex);
      inShm = raster.inSharedMemory;
    }
    if ((mode & kMemoryBit) && inShm && !raster.WriteToDisk(local, &db.mutex)) {
      AnnounceAbort(db, item);
    } else if (mode & kGlobalBit) {
      // Copies one file; a failure is reported with `failure` (its code).
      auto copy = [](const std::string& from, const std::string& to, const char* failure) {
        if (CopyFileNoOverwrite(from, to)) return true;
        const int code = LastPlatformError();
        ReportError(failure, code);
        ReportCopyError(from, to, code);
        return false;
      };
      const std::string localRaster = RasterFileName(local, raster.keyHash);
      const std::string globalRaster = RasterFileName(global, raster.keyHash);
      const bool rasterCopied =
          copy(localRaster, globalRaster, "\nCopy Raster File To GRCS Failed Error Code = %d\n");
      const std::string localMpa = MpaFileName(local, raster.keyHash);
      const std::string globalMpa = MpaFileName(global, raster.keyHash);
      const bool mpaCopied =
          copy(localMpa, globalMpa, "\nCopy MPA File To GRCS Failed, Error Code =  %d \n");
      // Half a raster in the global directory would be found by readers
      // (they open the MPA file first) and block its key there for good:
      // the file this copy made goes again.
      if (rasterCopied != mpaCopied) DeleteFileAt(rasterCopied ? globalRaster : globalMpa);
      if (rasterCopied && mpaCopied && (runShutDown || grcsLost)) {
        // The run ended meanwhile: the copy can no longer be announced.
        DeleteFileAt(globalRaster);
        DeleteFileAt(globalMpa);
      }
      copied = rasterCopied && mpaCopied;
      LRCSCacheRasterAtGRCS(raster.keyHash, settings, copied ? CREATE : ABORT, item.jobId,
                            raster.xObjNum, item.jobMarkA, item.jobMarkB);
      if (!(mode & kDiskBit)) {
        // The local files were only the way to the global directory.
        if (!DeleteFileAt(localRaster)) {
          const int code = LastPlatformError();
          ReportError("\nDelete Temp Raster File Failed xObjId = %d keyHash = %s, Error Code = %d ",
                      raster.xObjNum, raster.keyHash.c_str(), code);
          ReportError("\n");
          ReportFileError(localRaster, code);
        }
        if (!DeleteFileAt(localMpa)) {
          const int code = LastPlatformError();
          ReportError("\nDelete Temp MPA File Failed xObjId = %d keyHash = %s, Error Code = %d",
                      raster.xObjNum, raster.keyHash.c_str(), code);
          ReportError("\n");
          ReportFileError(localMpa, code);
        }
      }
      LogWriteToGrcs(copied, raster.xObjNum, raster.keyHash, settings);
    }
  } catch (const SharedMemoryError& e) {
    ReportError("Tessera: raster %s cannot be written for the global cache: %s: %s (error %d)\n",
           raster.keyHash.c_str(), e.segmentName().c_str(), e.what(), e.code());
    AnnounceAbort(db, item);
  }
  EndCopy(db, item, copied);
}

void readRasterFromGRCS(ServerDatabase& db, const TransferItem& item) {
  const ServerSettings& settings = *db.settings;
  RasterEntry& raster = *item.entry;
  const std::int32_t mode = settings.sharedRCMode;
  const std::string local = LocalRasterDirectory(settings);
  const std::string& global = settings.grcsDir;
  bool inShm = false;
  bool onDisk = false;
  std::uint64_t size = 0;
  {
    MutexLock lock(&db.mutex);
    inShm = raster.inSharedMemory;
    onDisk = raster.onDisk;
    size = raster.size;
  }
  RasterRequest reply = FetchReply(item, size);
  if (inShm || onDisk) {
    // Another fetch brought it meanwhile.
    db.counters.FetchEnded(true);
    db.countParkedAnswer(item.client, inShm ? ACQUIRE : ACQUIREFROMDISK, /*fetched=*/false);
    AnswerClient(reply, item.client, inShm ? ACQUIRE : ACQUIREFROMDISK);
    return;
  }

  if (mode & kDiskBit) {
    const std::string globalRaster = RasterFileName(global, raster.keyHash);
    const std::string localRaster = RasterFileName(local, raster.keyHash);
    const std::string globalMpa = MpaFileName(global, raster.keyHash);
    const std::string localMpa = MpaFileName(local, raster.keyHash);
    // This server does not hold the raster here: a file of ours under its
    // name is what a server killed before us left (its directory is ours),
    // and it goes. Another user's stays, and the fetch fails.
    auto copy = [](const std::string& from, const std::string& to) {
      if (CopyFileNoOverwrite(from, to)) return true;
      if (LastPlatformError() != kErrorExists) return false;
      DeleteFileAt(to);  // ours only: another user's stays, and kErrorExists with it
      return CopyFileNoOverwrite(from, to);
    };
    const bool rasterCopied = copy(globalRaster, localRaster);
    const bool mpaCopied = rasterCopied && copy(globalMpa, localMpa);
    if (!mpaCopied) {
      const int code = LastPlatformError();
      ReportError("\nCopy %s  File from GRCS Failed. Error %d KeyHash = %s\n", rasterCopied ? "MPA" : "RASTER",
                  code, raster.keyHash.c_str());
      if (rasterCopied) {
        ReportCopyError(globalMpa, localMpa, code);
      } else {
        ReportCopyError(globalRaster, localRaster, code);
      }
      // The raster file alone would make every later fetch of the key fail.
      if (rasterCopied) DeleteFileAt(localRaster);
      AbortFetch(db, item, reply);
      return;
    }
    raster.onDisk = true;
  }
  std::int32_t code = ACQUIREFROMDISK;
  std::uint64_t previousSize = size;
  if (mode & kMemoryBit) {
    try {
      previousSize = raster.ReadFromDisk((mode & kDiskBit) ? local : global, &db.mutex);
      code = ACQUIRE;
    } catch (...) {
      if (!raster.onDisk) throw;
      // The local copy is there: the raster is served from disk instead.
      ReportError("Unhandled exception from readRasterFromGRCS\n");
    }
  }
  std::list<ClientAddress> parked;
  {
    MutexLock lock(&db.mutex);
    reply.rasterSize = raster.size;
    raster.state = RasterCached;
    raster.inGlobalCache = true;  // where it came from: never copied back
    ++db.rasterCount;
    // The total holds each raster's size once: a size counted before (a
    // commitment here) is replaced by the loaded one.
    db.totalSize = db.totalSize - previousSize + raster.size;
    db.counters.Held(db.rasterCount, db.totalSize);
    ServerDatabase::recordJobUse(raster, item.jobId, reply.jobMarkA, reply.jobMarkB);
    if (code == ACQUIRE) db.recentHandOuts.Keep(raster.keyHash, raster.sharedSegments);
    parked.swap(raster.waitingClients);
  }
  db.counters.FetchEnded(true);
  db.countParkedAnswer(item.client, code, /*fetched=*/true);
  AnswerClient(reply, item.client, code);
  LogReadFromGrcs(raster.xObjNum, raster.keyHash, item.jobId, settings);
  db.answerParked(parked, reply, code, raster.keyHash, /*fetched=*/true);
}

void WriteRasterProcess::operator()() const {
  while (std::unique_ptr<TransferItem> item = queue->Take()) writeRasterToGRCS(*database, *item);
}

void ReadRasterProcess::operator()() const {
  while (std::unique_ptr<TransferItem> item = queue->Take()) {
    try {
      readRasterFromGRCS(*database, *item);
    } catch (...) {
      ReportError("Unhandled exception from readRasterFromGRCS\n");
      // Nobody may wait for ever on a raster that could not be loaded.
      AbortFetch(*database, *item, FetchReply(*item, 0));
    }
    EndFetch(*database, *item);
  }
}

}  // namespace tessera
