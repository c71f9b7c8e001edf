#include "database/recent_hand_outs.h"

#include <utility>

#include "platform/shared_memory.h"

namespace tessera {

bool RecentHandOuts::KeepLonger(const std::string& key, const HeldRasterSegments* held) {
  MutexLock lock(&mutex_);
  auto found = byKey_.find(key);
  if (found == byKey_.end() || found->second->held != held) return false;
  found->second->at = Clock::now();
  kept_.splice(kept_.end(), kept_, found->second);
  return true;
}

void RecentHandOuts::Keep(const std::string& key, const std::shared_ptr<HeldRasterSegments>& held) {
  Keep(key, held, RasterSegmentSet());
}

void RecentHandOuts::Keep(const std::string& key, const std::shared_ptr<HeldRasterSegments>& held,
                          RasterSegmentSet open) {
  if (!held) return;
  if (open.slots[0] == nullptr) {
    if (KeepLonger(key, held.get())) return;
    // Opened outside the lock: three opens and locks, for a raster not kept.
    try {
      open = held->Open();
    } catch (const SharedMemoryError&) {
      return;
    }
  }
  std::list<Kept> gone;  // closed after the lock is let go
  MutexLock lock(&mutex_);
  const Clock::time_point now = Clock::now();
  auto found = byKey_.find(key);
  if (found != byKey_.end()) {
    gone.splice(gone.end(), kept_, found->second);
    byKey_.erase(found);
  }
  kept_.push_back(Kept{key, held.get(), now, std::move(open)});
  byKey_[key] = std::prev(kept_.end());
  while (!kept_.empty() && (kept_.size() > kRasters || now - kept_.front().at > kPatience)) {
    byKey_.erase(kept_.front().key);
    gone.splice(gone.end(), kept_, kept_.begin());
  }
}

void RecentHandOuts::Forget(const std::string& key) {
  std::list<Kept> gone;
  MutexLock lock(&mutex_);
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return;
  gone.splice(gone.end(), kept_, found->second);
  byKey_.erase(found);
}

std::size_t RecentHandOuts::size() {
  MutexLock lock(&mutex_);
  return kept_.size();
}

}  // namespace tessera
