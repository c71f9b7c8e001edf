#include "storage/segment_descriptors.h"

#include <algorithm>
#include <cstdint>

#include "platform/error.h"
#include "platform/open_files.h"
#include "platform/shared_memory.h"

namespace tessera {

namespace {

// Other descriptors come and go (a worker reconnects, a transfer opens its
// files): near the limit they are counted again, at most this often.
constexpr std::chrono::seconds kRecountEvery(1);

}  // namespace

SegmentDescriptorBudget::SegmentDescriptorBudget()
    : SegmentDescriptorBudget(CurrentOpenFileLimits().soft) {}

SegmentDescriptorBudget::SegmentDescriptorBudget(std::uint64_t limit) : limit_(limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  CountOthers();
}

void SegmentDescriptorBudget::CountOthers() {
  const long open = CountOpenDescriptors();
  const std::uint64_t held = SharedSegment::HeldCount();
  others_ = open < 0 || static_cast<std::uint64_t>(open) < held
                ? 0
                : static_cast<std::uint64_t>(open) - held;
  counted_ = std::chrono::steady_clock::now();
}

std::int64_t SegmentDescriptorBudget::Room() const {
  const std::uint64_t needed =
      others_ + kSpare + SharedSegment::HeldCount() + kPerRaster * (reserved_ + 1);
  return needed > limit_ ? -static_cast<std::int64_t>(needed - limit_)
                         : static_cast<std::int64_t>(std::min<std::uint64_t>(limit_ - needed, INT64_MAX));
}

bool SegmentDescriptorBudget::Reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Close to the limit, what else is open matters: count it again.
  if (Room() < static_cast<std::int64_t>(kSpare) &&
      std::chrono::steady_clock::now() - counted_ >= kRecountEvery) {
    CountOthers();
  }
  if (Room() >= 0) {
    ++reserved_;
    return true;
  }
  if (!reported_) {
    reported_ = true;
    ReportError(
        "Tessera: open files are running out (limit %llu, %zu shared-memory segments held, "
        "one descriptor each): rasters that do not fit are not cached from now on, and their "
        "workers render them alone. Raise the limit before the job starts: ulimit -n N (N up "
        "to the hard limit, %llu; ulimit -Hn raises that, as root)\n",
        static_cast<unsigned long long>(limit_), SharedSegment::HeldCount(),
        static_cast<unsigned long long>(CurrentOpenFileLimits().hard));
  }
  return false;
}

void SegmentDescriptorBudget::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved_ > 0) --reserved_;
}

std::uint64_t SegmentDescriptorBudget::reserved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_;
}

}  // namespace tessera
