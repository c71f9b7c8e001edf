#include "messaging/request_queue.h"

#include <utility>

namespace tessera {

void RequestQueue::DispatchOnArrival(DispatchFunction dispatch) {
  MutexLock lock(&mutex_);
  dispatchOnArrival_ = std::move(dispatch);
}

void RequestQueue::Push(const QueuedRequest& entry, bool stop) {
  {
    MutexLock lock(&mutex_);
    if (stop) stopping_ = true;
    // Only the producer pushes, so an entry dispatched here has nothing
    // queued before it. What it pushes while it dispatches (a command it
    // hears while the dispatch waits for the GRCS) waits for the end of it.
    const bool here = dispatchOnArrival_ && entry.client.channel != kControlChannel && !stop &&
                      entries_.empty() && !consumerBusy_ && !producerDispatching_ && !failure_;
    if (!here) {
      entries_.push_back(entry);
      if (waiting_ && !producerDispatching_) {
        waiting_ = false;
        cond_.NotifyOne();
      }
      return;
    }
    producerDispatching_ = true;
  }
  QueuedRequest copy = entry;
  std::exception_ptr failure;
  try {
    dispatchOnArrival_(copy.request, copy.client);
  } catch (...) {
    failure = std::current_exception();
  }
  MutexLock lock(&mutex_);
  producerDispatching_ = false;
  if (failure) failure_ = failure;
  if (waiting_ && (failure_ || !entries_.empty())) {
    waiting_ = false;
    cond_.NotifyOne();
  }
}

bool RequestQueue::WaitAndTakeAll(std::list<QueuedRequest>& out) {
  MutexLock lock(&mutex_);
  consumerBusy_ = false;
  if (failure_) std::rethrow_exception(failure_);
  if (entries_.empty() || producerDispatching_) {
    if (entries_.empty() && stopping_) return false;
    waiting_ = true;
    // One wait only: the caller loops, so a spurious wake-up costs one call.
    cond_.Wait(&mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (entries_.empty() || producerDispatching_) {
      waiting_ = false;
      return !stopping_ || !entries_.empty();
    }
  }
  out.splice(out.end(), entries_);
  consumerBusy_ = true;
  return true;
}

bool RequestQueue::ConsumerWaiting() {
  MutexLock lock(&mutex_);
  return waiting_;
}

}  // namespace tessera
