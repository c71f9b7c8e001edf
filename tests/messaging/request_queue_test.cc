#include "messaging/request_queue.h"

#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessera {
namespace {

QueuedRequest Entry(int type, int jobId) {
  QueuedRequest e{};
  e.request.requestType = type;
  e.request.jobId = jobId;
  return e;
}

std::vector<int> JobIds(const std::list<QueuedRequest>& batch) {
  std::vector<int> ids;
  for (const QueuedRequest& e : batch) ids.push_back(e.request.jobId);
  return ids;
}

TEST(RequestQueueTest, BatchesKeepArrivalOrder) {
  RequestQueue queue;
  std::list<QueuedRequest> batch;
  queue.Push(Entry(ACQUIRE, 1), false);
  queue.Push(Entry(COMMIT, 2), false);
  ASSERT_TRUE(queue.WaitAndTakeAll(batch));
  queue.Push(Entry(CREATE, 3), false);
  ASSERT_TRUE(queue.WaitAndTakeAll(batch));  // appended behind what the caller still holds
  EXPECT_EQ(JobIds(batch), (std::vector<int>{1, 2, 3}));
}

TEST(RequestQueueTest, ShutdownBehindOtherEntriesIsHandedOverLast) {
  RequestQueue queue;
  queue.Push(Entry(ACQUIRE, 1), false);
  queue.Push(Entry(COMMIT, 2), false);
  queue.Push(Entry(SHUTDOWN, 3), true);
  std::list<QueuedRequest> batch;
  ASSERT_TRUE(queue.WaitAndTakeAll(batch));
  EXPECT_EQ(JobIds(batch), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batch.back().request.requestType, SHUTDOWN);
  // Empty and stopping: false at once, without blocking.
  EXPECT_FALSE(queue.WaitAndTakeAll(batch));
  EXPECT_FALSE(queue.WaitAndTakeAll(batch));
}

TEST(RequestQueueTest, BlockedConsumerIsWokenByAPush) {
  RequestQueue queue;
  std::list<QueuedRequest> batch;
  bool result = false;
  std::thread consumer([&] { result = queue.WaitAndTakeAll(batch); });
  while (!queue.ConsumerWaiting()) std::this_thread::yield();
  queue.Push(Entry(ACQUIRE, 7), false);
  consumer.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(JobIds(batch), (std::vector<int>{7}));
  EXPECT_FALSE(queue.ConsumerWaiting());
}

TEST(RequestQueueTest, ProducerAndConsumerLoseNothing) {
  constexpr int kCount = 20000;
  RequestQueue queue;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) queue.Push(Entry(ACQUIRE, i), false);
    queue.Push(Entry(SHUTDOWN, kCount), true);
  });
  std::list<QueuedRequest> taken;
  while (queue.WaitAndTakeAll(taken)) {
  }
  producer.join();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kCount + 1));
  int expected = 0;
  for (const QueuedRequest& e : taken) EXPECT_EQ(e.request.jobId, expected++);
}

}  // namespace
}  // namespace tessera
