#include "database/cached_raster.h"

#include <cstdio>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "storage/raster_files.h"

namespace tessera {

namespace {

// The database lock where the caller gives one (a transfer thread), none
// where the caller holds it already. Whether it is taken depends on the
// argument, which the analysis cannot follow.
class MaybeLock {
 public:
  explicit MaybeLock(Mutex* mutex) TS_NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~MaybeLock() TS_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ != nullptr) mutex_->Unlock();
  }

 private:
  Mutex* const mutex_;
};

}  // namespace

CachedRaster::CachedRaster(std::string key, std::int32_t objectNumber,
                           const ServerSettings* serverSettings)
    : settings(serverSettings), keyHash(std::move(key)), xObjNum(objectNumber) {}

CachedRaster::~CachedRaster() = default;

void RasterJobUses::push_back(const RasterJobUse& use) {
  if (spilled_.empty() && !hasFirst_) {
    first_ = use;
    hasFirst_ = true;
    return;
  }
  if (spilled_.empty()) spilled_.push_back(first_);
  spilled_.push_back(use);
}

void RasterJobUses::erase(RasterJobUse* at) {
  if (spilled_.empty()) {
    hasFirst_ = false;
    return;
  }
  spilled_.erase(spilled_.begin() + (at - spilled_.data()));
  if (spilled_.empty()) hasFirst_ = false;
}

RasterSegmentSet CachedRaster::OpenSharedSegments() {
  RasterSegmentSet opened;
  OpenRasterSegments(keyHash, &opened);
  sharedSegments = std::make_shared<HeldRasterSegments>(opened);
  inSharedMemory = true;
  return opened;
}

bool CachedRaster::WriteToDisk(const std::string& directory, Mutex* takeUnder,
                               DiskCache* files) {
  std::shared_ptr<HeldRasterSegments> segments;
  {
    const MaybeLock lock(takeUnder);
    if (inSharedMemory) segments = sharedSegments;
  }
  if (segments == nullptr) return false;
  RasterSegmentSet open;
  try {
    open = segments->Open();
  } catch (const SharedMemoryError& e) {
    ReportError("Tessera: the shared memory of raster %s cannot be read (%s: %s, error %d)\n",
                keyHash.c_str(), e.segmentName().c_str(), e.what(), e.code());
    return false;
  }
  if (!WriteSegmentsToFiles(open, directory, keyHash, files ? *files : PlatformDiskCache())) {
    return false;
  }
  if (settings->sharedRCMode & kDiskBit) onDisk = true;
  return true;
}

std::uint64_t CachedRaster::ReadFromDisk(const std::string& directory, Mutex* adoptUnder,
                                         DiskCache* files) {
  std::uint64_t loadedSize = 0;
  std::shared_ptr<HeldRasterSegments> loaded = std::make_shared<HeldRasterSegments>(
      *LoadSegmentsFromFiles(directory, keyHash, &loadedSize, files ? *files : PlatformDiskCache()));
  const MaybeLock lock(adoptUnder);
  const std::uint64_t previous = size;
  size = loadedSize;
  sharedSegments = std::move(loaded);
  inSharedMemory = true;
  return previous;
}

void CachedRaster::DeleteFiles(bool grcs) const {
  const std::string directory = OwnRasterDirectory(*settings, grcs);
  if (directory.empty()) return;  // a GRCS without a directory keeps no files
  auto remove = [this](const std::string& name, const char* which) {
    if (DeleteFileAt(name)) return;
    const int code = LastPlatformError();
    ReportError("\nDelete %s File Failed xObjId = %d keyHash = %s\n", which, xObjNum, keyHash.c_str());
    ReportFileError(name, code);
  };
  remove(RasterFileName(directory, keyHash), "Raster");
  remove(MpaFileName(directory, keyHash), "MPA");
}

}  // namespace tessera
