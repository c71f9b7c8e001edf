// Job end and shutdown cleanup of the raster cache database.

#include "common/raster_log.h"
#include "database/server_database.h"
#include "platform/files.h"

namespace tessera {

void ServerDatabase::waitForTransfers(RasterEntry& entry) {
  auto busy = [&entry] { return entry.copiesInFlight > 0 || entry.fetchesInFlight > 0; };
  copyMutex.Lock();
  while (busy()) {
    // The reader thread needs the database lock to finish a fetch. Lock
    // order: mutex, then copyMutex.
    copyMutex.Unlock();
    mutex.Unlock();
    copyMutex.Lock();
    while (busy()) copyDone.Wait(&copyMutex);
    copyMutex.Unlock();
    mutex.Lock();
    copyMutex.Lock();
  }
  copyMutex.Unlock();
}

void ServerDatabase::deleteRasters(std::int32_t jobId, const std::string& dir) {
  deleteRastersOf(&jobId, dir);
}

void ServerDatabase::deleteAllRasters(const std::string& dir) { deleteRastersOf(nullptr, dir); }

void ServerDatabase::deleteRastersOf(const std::int32_t* job, const std::string& dir) {
  const bool waitForCopies = !grcs && globalMode();
  // The walk calls it under the lock this function holds.
  rasters.VisitAndErase([&](std::unique_ptr<RasterEntry>& slot) TS_NO_THREAD_SAFETY_ANALYSIS {
    RasterEntry& entry = *slot;
    if (job != nullptr) {
      for (auto it = entry.jobUses.begin(); it != entry.jobUses.end(); ++it) {
        if (it->jobId == *job) {
          entry.jobUses.erase(it);
          break;
        }
      }
      if (entry.state == RasterFirstSeen || !entry.jobUses.empty()) return false;
    }
    // No raster goes while it is being copied to or fetched from the
    // global cache; the transfer may change the entry meanwhile.
    if (waitForCopies) waitForTransfers(entry);
    if (job != nullptr && entry.commitForwarded) {
      // The GRCS holds it committed on this LRCS's word, and other hosts'
      // workers may wait for it there: it will not come.
      RasterRequest ended{};
      ended.jobId = *job;
      announceAbort(entry, ended);
    }
    totalSize -= entry.size;
    if (entry.state == RasterCached) {
      // Rasters loaded from the database file were never counted in.
      if (rasterCount > 0) --rasterCount;
      LogDeletedRaster(entry.xObjNum, entry.keyHash, *settings);
    }
    destroyRaster(std::move(slot));
    return true;
  });

  if (job == nullptr) {
    rasters.Clear();
    if (waitForCopies) {
      readQueue->Put(nullptr);
      writeQueue->Put(nullptr);
    }
  } else {
    activeJobs.erase(*job);
  }
  if (!dir.empty()) DeleteFileAt(dir + kDatabaseFileName);
}

}  // namespace tessera
