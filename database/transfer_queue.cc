#include "database/transfer_queue.h"

namespace tessera {

void RasterTransferQueue::Put(std::unique_ptr<TransferItem> item) {
  MutexLock lock(&mutex_);
  items_.push_back(std::move(item));
  cond_.NotifyOne();
}

std::unique_ptr<TransferItem> RasterTransferQueue::Take() {
  MutexLock lock(&mutex_);
  while (items_.empty()) cond_.Wait(&mutex_);
  std::unique_ptr<TransferItem> item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::size_t RasterTransferQueue::size() {
  MutexLock lock(&mutex_);
  return items_.size();
}

}  // namespace tessera
