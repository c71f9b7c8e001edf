// Job end and shutdown cleanup of the raster cache database.

#include "database/raster_log.h"
#include "database/server_database.h"
#include "platform/files.h"

namespace tessera {

void ServerDatabase::deleteRasters(std::int32_t jobId, const std::string& dir) {
  const bool waitForCopies = !grcs && globalMode();
  rasters.VisitAndErase([&](std::unique_ptr<RasterEntry>& slot) {
    RasterEntry& entry = *slot;
    if (jobId != -1) {
      for (auto it = entry.jobUses.begin(); it != entry.jobUses.end(); ++it) {
        if (it->jobId == jobId) {
          entry.jobUses.erase(it);
          break;
        }
      }
      if (entry.state == RasterFirstSeen || !entry.jobUses.empty()) return false;
    }
    totalSize -= entry.size;
    if (waitForCopies) {
      std::unique_lock<std::mutex> lock(copyMutex);
      copyDone.wait(lock, [&] { return !entry.copyingToGlobal; });
    }
    if (entry.state == RasterCached) {
      // Rasters loaded from the database file were never counted in.
      if (rasterCount > 0) --rasterCount;
      LogDeletedRaster(entry.xObjNum, entry.keyHash, *settings);
    }
    destroyRaster(std::move(slot));
    return true;
  });

  if (jobId == -1) {
    rasters.Clear();
    if (waitForCopies) {
      readQueue->Put(nullptr);
      writeQueue->Put(nullptr);
    }
  } else {
    activeJobs.erase(jobId);
  }
  if (!dir.empty()) DeleteFileAt(dir + kDatabaseFileName);
}

}  // namespace tessera
