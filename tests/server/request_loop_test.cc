#include "server/request_loop.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessera {
namespace {

QueuedRequest Entry(int type, int jobId) {
  QueuedRequest e{};
  e.request.requestType = type;
  e.request.jobId = jobId;
  e.client.replyRank = jobId;
  return e;
}

// Dispatches like the server: false after SHUTDOWN, and records what it saw.
struct RecordingDispatch {
  std::vector<int> jobIds;
  bool operator()(RasterRequest& request, ClientAddress& client) {
    EXPECT_EQ(client.replyRank, request.jobId);  // the entry's two halves stay together
    jobIds.push_back(request.jobId);
    return request.requestType != SHUTDOWN;
  }
};

TEST(RequestLoopTest, BatchStartingWithShutdownDispatchesNothingElse) {
  RequestQueue queue;
  queue.Push(Entry(SHUTDOWN, 1), false);
  queue.Push(Entry(ACQUIRE, 2), false);
  queue.Push(Entry(COMMIT, 3), false);
  RecordingDispatch dispatch;
  RunRequestLoop(queue, std::ref(dispatch));
  EXPECT_EQ(dispatch.jobIds, (std::vector<int>{1}));
}

TEST(RequestLoopTest, DispatchesEveryBatchInOrderUntilShutdown) {
  RequestQueue queue;
  RecordingDispatch dispatch;
  std::thread listener([&] {
    for (int i = 1; i <= 500; ++i) queue.Push(Entry(ACQUIRE, i), false);
    queue.Push(Entry(SHUTDOWN, 501), true);
  });
  RunRequestLoop(queue, std::ref(dispatch));
  listener.join();
  ASSERT_EQ(dispatch.jobIds.size(), 501u);
  for (int i = 0; i < 501; ++i) EXPECT_EQ(dispatch.jobIds[i], i + 1);
}

TEST(RequestLoopTest, EndsWhenTheListenerHasStoppedAndNothingIsLeft) {
  RequestQueue queue;
  queue.Push(Entry(ACQUIRE, 1), true);  // stopping, and no dispatch returns false
  RecordingDispatch dispatch;
  RunRequestLoop(queue, std::ref(dispatch));
  EXPECT_EQ(dispatch.jobIds, (std::vector<int>{1}));
}

}  // namespace
}  // namespace tessera
