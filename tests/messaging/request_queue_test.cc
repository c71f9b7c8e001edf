#include "messaging/request_queue.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <stdexcept>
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

// A worker's request, as the listener queues it from a connection.
QueuedRequest FromWorker(int type, int jobId) {
  QueuedRequest e = Entry(type, jobId);
  e.client.channel = kRequestChannel;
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

// The thread a request arrives on answers it when nobody else dispatches;
// a command of the controller, and whatever comes while the consumer holds
// a batch, waits in the queue in arrival order.
TEST(RequestQueueTest, AClientsRequestIsDispatchedOnArrivalOnlyWhileTheConsumerIsIdle) {
  RequestQueue queue;
  std::vector<int> here;  // dispatched by the producer
  queue.DispatchOnArrival([&](RasterRequest& request, ClientAddress&) {
    here.push_back(request.jobId);
    return true;
  });
  std::list<QueuedRequest> batch;
  queue.Push(FromWorker(ACQUIRE, 1), false);
  queue.Push(Entry(JOBEND, 2), false);        // a command: queued
  queue.Push(FromWorker(ACQUIRE, 3), false);  // behind the command: queued
  EXPECT_EQ(here, (std::vector<int>{1}));
  ASSERT_TRUE(queue.WaitAndTakeAll(batch));
  queue.Push(FromWorker(COMMIT, 4), false);  // the consumer holds a batch: queued
  EXPECT_EQ(JobIds(batch), (std::vector<int>{2, 3}));
  batch.clear();
  ASSERT_TRUE(queue.WaitAndTakeAll(batch));
  EXPECT_EQ(JobIds(batch), (std::vector<int>{4}));
  batch.clear();
  std::thread consumer([&] { queue.WaitAndTakeAll(batch); });
  while (!queue.ConsumerWaiting()) std::this_thread::yield();
  queue.Push(FromWorker(CREATE, 5), false);  // idle again: dispatched here
  queue.Push(Entry(SHUTDOWN, 6), true);
  consumer.join();
  EXPECT_EQ(here, (std::vector<int>{1, 5}));
  EXPECT_EQ(JobIds(batch), (std::vector<int>{6}));
}

// A command the listener hears while its own dispatch waits (for the GRCS)
// is taken by the consumer only once that dispatch has ended.
TEST(RequestQueueTest, ACommandHeardDuringADispatchOnArrivalWaitsForItsEnd) {
  RequestQueue queue;
  std::atomic<bool> dispatching{false};
  queue.DispatchOnArrival([&](RasterRequest&, ClientAddress&) {
    dispatching = true;
    queue.Push(Entry(JOBEND, 2), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dispatching = false;
    return true;
  });
  std::list<QueuedRequest> batch;
  std::thread consumer([&] {
    while (batch.empty()) {
      queue.WaitAndTakeAll(batch);
      EXPECT_FALSE(dispatching);
    }
  });
  while (!queue.ConsumerWaiting()) std::this_thread::yield();
  queue.Push(FromWorker(ACQUIRE, 1), false);
  consumer.join();
  EXPECT_EQ(JobIds(batch), (std::vector<int>{2}));
}

TEST(RequestQueueTest, AnErrorOfADispatchOnArrivalReachesTheConsumer) {
  RequestQueue queue;
  queue.DispatchOnArrival([](RasterRequest&, ClientAddress&) -> bool {
    throw std::runtime_error("disk gone");
  });
  std::list<QueuedRequest> batch;
  std::thread consumer([&] {
    EXPECT_THROW(
        {
          while (queue.WaitAndTakeAll(batch)) {
          }
        },
        std::runtime_error);
  });
  while (!queue.ConsumerWaiting()) std::this_thread::yield();
  queue.Push(FromWorker(ACQUIRE, 1), false);
  consumer.join();
  queue.Push(FromWorker(ACQUIRE, 2), false);  // queued from now on, never dispatched
  EXPECT_THROW(queue.WaitAndTakeAll(batch), std::runtime_error);
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace tessera
