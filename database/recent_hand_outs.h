// The segments of the rasters an LRCS handed out last, kept open.
//
// An LRCS holds the rasters it caches through its record of held segments
// alone, with no descriptor. A worker that lets go of a segment the way the
// lifetime rule read before records existed (it takes the exclusive lock
// and, having it, removes the name) would then take a raster away from the
// workers told ACQUIRE for it that have not opened it yet: those parked on
// it and answered at its CREATE, or answered together. For the rasters it
// handed out last, the LRCS therefore keeps the three segments open under
// its shared lock, which such a releaser cannot get past, long enough for
// every reader told to open them. Bounded in count, so the open files stay
// flat whatever the cache holds.
//
// Threads: any; internally locked.
#ifndef TESSERA_DATABASE_RECENT_HAND_OUTS_H_
#define TESSERA_DATABASE_RECENT_HAND_OUTS_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "storage/raster_segments.h"

namespace tessera {

class RecentHandOuts {
 public:
  // How many rasters are kept open at most (three descriptors each), and
  // for how long after their last hand-out at least, unless more rasters
  // than that are handed out meanwhile.
  static constexpr std::size_t kRasters = 64;
  static constexpr std::chrono::milliseconds kPatience{2000};

  // Before the raster `key`, held as `held`, is handed out: keeps its
  // segments open (once; a raster kept already is kept longer), and lets go
  // of those kept longest when past the bounds. A segment that cannot be
  // opened is kept without (the raster is handed out all the same).
  void Keep(const std::string& key, const std::shared_ptr<HeldRasterSegments>& held) TS_EXCLUDES(mutex_);
  // The same, with the segments open already in `open` (all three, or none:
  // then they are opened here).
  void Keep(const std::string& key, const std::shared_ptr<HeldRasterSegments>& held, RasterSegmentSet open)
      TS_EXCLUDES(mutex_);
  // Keeps the raster `key`, held as `held`, longer when it is kept now.
  // False when it is not: its names may have been removed since it was let
  // go of, and Keep opens it again.
  bool KeepLonger(const std::string& key, const HeldRasterSegments* held) TS_EXCLUDES(mutex_);
  // The raster is deleted: its segments are let go of now.
  void Forget(const std::string& key) TS_EXCLUDES(mutex_);
  // How many rasters are kept open now.
  std::size_t size() TS_EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string key;
    const HeldRasterSegments* held;  // which hold they were opened from
    Clock::time_point at;
    RasterSegmentSet open;
  };
  Mutex mutex_;
  std::list<Kept> kept_ TS_GUARDED_BY(mutex_);  // the one handed out longest ago first
  std::unordered_map<std::string, std::list<Kept>::iterator> byKey_ TS_GUARDED_BY(mutex_);
};

}  // namespace tessera

#endif  // TESSERA_DATABASE_RECENT_HAND_OUTS_H_
