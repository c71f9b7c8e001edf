// Work for the two global-cache transfer threads of an LRCS.
//
// Threads: the dispatching thread puts items; one transfer thread takes them. The
// queue has its own lock.
#ifndef TESSERA_DATABASE_TRANSFER_QUEUE_H_
#define TESSERA_DATABASE_TRANSFER_QUEUE_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "messaging/queued_request.h"
#include "platform/mutex.h"

namespace tessera {

struct RasterEntry;

// One raster to copy to, or fetch from, the global cache, and who to answer.
// Owned by the thread that takes it.
struct TransferItem {
  RasterEntry* entry;
  std::int32_t jobId;
  std::int32_t jobMarkA;
  std::int32_t jobMarkB;
  ClientAddress client;  // its waitJobId is the job the answer carries
};

class RasterTransferQueue {
 public:
  // Appends `item`; a null item tells the taker to stop.
  void Put(std::unique_ptr<TransferItem> item);
  // Blocks while the queue is empty, then removes and returns the oldest item.
  std::unique_ptr<TransferItem> Take();
  std::size_t size();

 private:
  Mutex mutex_;
  CondVar cond_;
  std::deque<std::unique_ptr<TransferItem>> items_ TS_GUARDED_BY(mutex_);
};

}  // namespace tessera

#endif  // TESSERA_DATABASE_TRANSFER_QUEUE_H_
