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
// (the main thread, WaitAndTakeAll). Every member is guarded by mutex_.
#ifndef TESSERA_MESSAGING_REQUEST_QUEUE_H_
#define TESSERA_MESSAGING_REQUEST_QUEUE_H_

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>

#include "messaging/queued_request.h"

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
  void DispatchOnArrival(DispatchFunction dispatch);

  // Appends a copy of `entry`, or dispatches it here (see above). `stop` is
  // true only for the SHUTDOWN entry; it marks the queue as stopping for
  // good. An error of a dispatch made here passes to the consumer, whose
  // next WaitAndTakeAll throws it.
  void Push(const QueuedRequest& entry, bool stop);

  // Blocks until the queue holds entries or is stopping, then moves every
  // queued entry, oldest first, to the end of `out`; the caller dispatches
  // them before it calls again (until then, Push dispatches nothing). Returns
  // false only when the queue is empty and stopping. After a spurious
  // wake-up it returns true with `out` unchanged; the caller simply calls
  // again.
  bool WaitAndTakeAll(std::list<QueuedRequest>& out);

  // True while the consumer is blocked in WaitAndTakeAll on an empty queue.
  bool ConsumerWaiting();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::list<QueuedRequest> entries_;  // guarded by mutex_
  bool waiting_ = false;              // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_; never cleared
  // Guarded by mutex_: the consumer holds a batch it took, until it asks
  // again; the producer is dispatching an entry itself (what it pushes
  // meanwhile, the consumer takes after).
  bool consumerBusy_ = false;
  bool producerDispatching_ = false;
  std::exception_ptr failure_;        // guarded by mutex_
  DispatchFunction dispatchOnArrival_;  // set before the producer starts
};

}  // namespace tessera

#endif  // TESSERA_MESSAGING_REQUEST_QUEUE_H_
