// How many more rasters a process can hold in shared memory before its open
// files run out.
//
// A held segment keeps one descriptor open for as long as it is held: the
// shared lock that marks it held lives on that descriptor, and the lock is
// what lets the last holder (or the first creator after a crash) find out
// that nobody else holds it (platform/shared_memory.h). So a raster in
// shared memory costs three descriptors for its whole life, and a server
// that caches rasters without counting them runs into the process's limit
// after a few hundred.
//
// The budget counts the segments the process holds, the rasters promised but
// not yet held (an accepted commitment, a fetch under way), and everything
// else the process had open when it last counted (again when room runs
// low), and keeps kSpare
// descriptors free for what comes later (connections, raster files, the
// log). A raster is promised only when its descriptors are there, so a
// server refuses a commitment up front instead of accepting a raster it then
// cannot open.
//
// Fewer descriptors would keep the same guarantees on Linux: a mapping of a
// segment holds its open file description, and with it the shared lock,
// after the descriptor is closed, and unmapping it (or dying) drops the
// lock. A holder could keep a one-page mapping per segment and no
// descriptor, and release by unmapping and then trying the exclusive lock
// on a fresh descriptor of the name (a different segment under that name is
// held by its creator, so it is never removed). Segments are held by their
// descriptors all the same: that a mapping keeps a flock is how Linux
// happens to release locks (on the last reference to the open file
// description), not what flock(2) promises, so it need not hold elsewhere;
// and mappings have a limit of their own (vm.max_map_count,
// 65530 by default: about 21,000 rasters, fewer than the descriptors of a
// default hard limit once the soft limit is raised to it).
//
// Threads: any; internally locked.
#ifndef TESSERA_STORAGE_SEGMENT_DESCRIPTORS_H_
#define TESSERA_STORAGE_SEGMENT_DESCRIPTORS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tessera {

class SegmentDescriptorBudget {
 public:
  // Descriptors kept free for everything but segments.
  static constexpr std::uint64_t kSpare = 64;
  // Segments of one raster.
  static constexpr std::uint64_t kPerRaster = 3;

  // Within the process's soft limit on open files, counting the descriptors
  // it has open now.
  SegmentDescriptorBudget();
  // Within `limit` (tests).
  explicit SegmentDescriptorBudget(std::uint64_t limit);
  SegmentDescriptorBudget(const SegmentDescriptorBudget&) = delete;
  SegmentDescriptorBudget& operator=(const SegmentDescriptorBudget&) = delete;

  // Promises the descriptors of one raster's segments. False when they are
  // not there; the first refusal says so on standard error, with the limit
  // and how to raise it.
  bool Reserve();
  // Ends a promise: its segments are held now (and counted as held), or
  // will not be.
  void Release();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t reserved() const;

 private:
  // Counts the descriptors that are not held segments. Caller holds mutex_.
  void CountOthers();
  // Descriptors left over if one more raster were promised; negative when
  // they are short. Caller holds mutex_.
  std::int64_t Room() const;

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::uint64_t others_ = 0;
  std::chrono::steady_clock::time_point counted_;
  std::uint64_t reserved_ = 0;
  bool reported_ = false;
};

// The descriptors of one raster's segments, promised for as long as it
// lives.
class ReservedDescriptors {
 public:
  explicit ReservedDescriptors(SegmentDescriptorBudget& budget)
      : budget_(budget), reserved_(budget.Reserve()) {}
  ~ReservedDescriptors() {
    if (reserved_) budget_.Release();
  }
  ReservedDescriptors(const ReservedDescriptors&) = delete;
  ReservedDescriptors& operator=(const ReservedDescriptors&) = delete;
  explicit operator bool() const { return reserved_; }

 private:
  SegmentDescriptorBudget& budget_;
  const bool reserved_;
};

}  // namespace tessera

#endif  // TESSERA_STORAGE_SEGMENT_DESCRIPTORS_H_
