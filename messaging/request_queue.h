// RequestQueue hands the requests that the listener thread receives to the
// thread that dispatches them, one at a time and in arrival order.
//
// That thread is the main thread's request loop, or, where the server lets
// it (DispatchOnArrival), the listener itself: a request of a client that
// arrives while nothing is queued and the main thread is idle is dispatched
// by the listener at once, so that the answer costs the one wake-up that
// brought the request in. Commands of the controller (JOBEND, SHUTDOWN,
// WORKERCRASHED) always go to the main thread, and so does whatever arrives
// while it has a batch in hand: never two dispatches at once, never one
// overtaking another.
//
// Threads: exactly one producer (the listener thread, Push) and one consumer
// (the main thread, WaitAndTakeAll).
#ifndef TESSERA_MESSAGING_REQUEST_QUEUE_H_
#define TESSERA_MESSAGING_REQUEST_QUEUE_H_

#include <exception>
#include <functional>
#include <list>

#include "messaging/queued_request.h"
#include "platform/mutex.h"

namespace tessera {

// Handles one request; returns false only after SHUTDOWN.
using DispatchFunction = std::function<bool(RasterRequest& request, ClientAddress& client)>;

class RequestQueue {
 public:
  RequestQueue() = default;
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Before the producer starts: lets Push dispatch a client's request with
  // `dispatch` on the producer's thread when the consumer is idle.
  void DispatchOnArrival(DispatchFunction dispatch) TS_EXCLUDES(mutex_);

  // Appends a copy of `entry`, or dispatches it here (see above). `stop` is
  // true only for the SHUTDOWN entry; it marks the queue as stopping for
  // good. An error of a dispatch made here passes to the consumer, whose
  // next WaitAndTakeAll throws it.
  void Push(const QueuedRequest& entry, bool stop) TS_EXCLUDES(mutex_);

  // Blocks until the queue holds entries or is stopping, then moves every
  // queued entry, oldest first, to the end of `out`; the caller dispatches
  // them before it calls again (until then, Push dispatches nothing). Returns
  // false only when the queue is empty and stopping. After a spurious
  // wake-up it returns true with `out` unchanged; the caller simply calls
  // again.
  bool WaitAndTakeAll(std::list<QueuedRequest>& out) TS_EXCLUDES(mutex_);

  // True while the consumer is blocked in WaitAndTakeAll on an empty queue.
  bool ConsumerWaiting() TS_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  CondVar cond_;
  std::list<QueuedRequest> entries_ TS_GUARDED_BY(mutex_);
  bool waiting_ TS_GUARDED_BY(mutex_) = false;
  bool stopping_ TS_GUARDED_BY(mutex_) = false;  // never cleared
  // The consumer holds a batch it took, until it asks again; the producer
  // is dispatching an entry itself (what it pushes meanwhile, the consumer
  // takes after).
  bool consumerBusy_ TS_GUARDED_BY(mutex_) = false;
  bool producerDispatching_ TS_GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ TS_GUARDED_BY(mutex_);
  // Set before the producer starts, then read by the producer alone
  // outside the lock (it runs a dispatch).
  DispatchFunction dispatchOnArrival_;
};

}  // namespace tessera

#endif  // TESSERA_MESSAGING_REQUEST_QUEUE_H_
