#include "server/request_loop.h"

#include <list>

namespace tessera {

void RunRequestLoop(RequestQueue& queue, const DispatchFunction& dispatch) {
  std::list<QueuedRequest> batch;
  while (queue.WaitAndTakeAll(batch)) {
    while (!batch.empty()) {
      QueuedRequest entry = batch.front();
      batch.pop_front();
      if (!dispatch(entry.request, entry.client)) return;
    }
  }
}

}  // namespace tessera
