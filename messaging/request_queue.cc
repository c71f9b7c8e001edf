#include "messaging/request_queue.h"

namespace tessera {

void RequestQueue::Push(const QueuedRequest& entry, bool stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop) stopping_ = true;
  entries_.push_back(entry);
  if (waiting_) {
    waiting_ = false;
    cond_.notify_one();
  }
}

bool RequestQueue::WaitAndTakeAll(std::list<QueuedRequest>& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (entries_.empty()) {
    if (stopping_) return false;
    waiting_ = true;
    // One wait only: the caller loops, so a spurious wake-up costs one call.
    cond_.wait(lock);
    if (entries_.empty()) {
      waiting_ = false;
      return !stopping_;
    }
  }
  out.splice(out.end(), entries_);
  return true;
}

bool RequestQueue::ConsumerWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

}  // namespace tessera
