// RequestQueue hands the requests that the listener thread receives to the
// main thread's request loop.
//
// Threads: exactly one producer (the listener thread, Push) and one consumer
// (the main thread, WaitAndTakeAll). Every member is guarded by mutex_.
#ifndef TESSERA_MESSAGING_REQUEST_QUEUE_H_
#define TESSERA_MESSAGING_REQUEST_QUEUE_H_

#include <condition_variable>
#include <list>
#include <mutex>

#include "messaging/queued_request.h"

namespace tessera {

class RequestQueue {
 public:
  RequestQueue() = default;
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Appends a copy of `entry`. `stop` is true only for the SHUTDOWN entry;
  // it marks the queue as stopping for good.
  void Push(const QueuedRequest& entry, bool stop);

  // Blocks until the queue holds entries or is stopping, then moves every
  // queued entry, oldest first, to the end of `out`. Returns false only when
  // the queue is empty and stopping. After a spurious wake-up it returns true
  // with `out` unchanged; the caller simply calls again.
  bool WaitAndTakeAll(std::list<QueuedRequest>& out);

  // True while the consumer is blocked in WaitAndTakeAll on an empty queue.
  bool ConsumerWaiting();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::list<QueuedRequest> entries_;  // guarded by mutex_
  bool waiting_ = false;              // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_; never cleared
};

}  // namespace tessera

#endif  // TESSERA_MESSAGING_REQUEST_QUEUE_H_
