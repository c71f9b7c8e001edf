#include "database/transfer_queue.h"

namespace tessera {

void RasterTransferQueue::Put(std::unique_ptr<TransferItem> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(item));
  cond_.notify_one();
}

std::unique_ptr<TransferItem> RasterTransferQueue::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return !items_.empty(); });
  std::unique_ptr<TransferItem> item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::size_t RasterTransferQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace tessera
