// The listener of an LRCS, in one process: its worker connections, the GRCS
// channel, the any-source channel, the control channel and the self channel
// are communicators of this process, so the test sends on each and reads
// what the listener queued.
#include "messaging/request_listener.h"

#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/replies.h"
#include "messaging/worker_ports.h"
#include "wire/mpi_comm_handle.h"
#include "wire/process_state.h"

namespace tessera {
namespace {

MPI_Comm Dup() {
  MPI_Comm comm;
  MPI_Comm_dup(MPI_COMM_SELF, &comm);
  MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
  return comm;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parentComm = Dup();
    settings_.sharedRCMode = M_LRCS_AND_GRCS;
    settings_.grcsRank = 0;
    settings_.anySourceChannel = 0;
    workerCount = 2;
    workerIds[0] = 3;
    workerIds[1] = 7;
    workerComms[0] = Dup();
    workerComms[1] = Dup();
    listener_ = std::make_unique<RequestListenerThrd>(&queue_, &settings_);
    if (startAtOnce_) StartListening();
  }
  void StartListening() { thread_ = std::thread(&RequestListenerThrd::Run, listener_.get()); }
  void TearDown() override {
    if (thread_.joinable()) {
      Control(kCommandShutdown);
      thread_.join();
    }
    for (int slot = 0; slot < 2; ++slot) {
      if (workerComms[slot] != MPI_COMM_NULL) MPI_Comm_free(&workerComms[slot]);
    }
    workerCount = 0;
    FreeRetiredConnections();
    MPI_Comm_free(&parentComm);
    parentComm = MPI_COMM_NULL;
  }

  void Send(MPI_Comm comm, int tag, std::int32_t type, std::int32_t worker, std::int32_t xObjNum = 5) {
    RasterRequest r{};
    std::strcpy(r.keyHash, "key");
    r.requestType = type;
    r.workerRank = worker;
    r.xObjNum = xObjNum;
    MPI_Send(&r, 1, requestDatatype, 0, tag, comm);
  }
  void Control(std::int32_t command, std::int32_t jobId = 0) {
    ControlMessage m{};
    m.command = command;
    m.jobId = jobId;
    MPI_Send(&m, 1, controlDatatype, 0, TAG_CONTROL, parentComm);
  }
  // The next queued entry.
  QueuedRequest Next() {
    while (taken_.empty()) queue_.WaitAndTakeAll(taken_);
    QueuedRequest e = taken_.front();
    taken_.pop_front();
    return e;
  }

  bool startAtOnce_ = true;
  ServerSettings settings_;
  RequestQueue queue_;
  std::unique_ptr<RequestListenerThrd> listener_;
  std::thread thread_;
  std::list<QueuedRequest> taken_;
};

TEST_F(ListenerTest, EveryChannelBecomesItsQueuedRequest) {
  Send(workerComms[1], TAG_REQUEST, ACQUIRE, 7);
  QueuedRequest e = Next();
  EXPECT_EQ(e.client.channel, kRequestChannel);
  EXPECT_EQ(CommOf(e.client.replyComm), workerComms[1]);
  EXPECT_EQ(e.client.replyRank, 0);
  EXPECT_EQ(e.client.clientWorkerRank, 7);
  EXPECT_EQ(e.request.xObjNum, 5);

  Send(parentComm, TAG_ANY_SOURCE_REQUEST, ACQUIRE, 0, 42);
  e = Next();
  EXPECT_EQ(e.client.channel, kAnySourceChannel);
  EXPECT_EQ(CommOf(e.client.replyComm), parentComm);
  EXPECT_EQ(e.client.clientWorkerRank, -1);
  EXPECT_EQ(e.request.xObjNum, 0);  // forced

  Send(parentComm, TAG_GRCS_NOTICE, RASTERAVAIL, 4);
  e = Next();
  EXPECT_EQ(e.client.channel, kRequestChannel);
  EXPECT_EQ(CommOf(e.client.replyComm), parentComm);
  EXPECT_EQ(e.client.clientWorkerRank, -1);
  EXPECT_EQ(e.request.requestType, RASTERAVAIL);

  Control(kCommandJobEnd, 9);
  e = Next();
  EXPECT_EQ(e.client.channel, kControlChannel);
  EXPECT_EQ(e.request.requestType, JOBEND);
  EXPECT_EQ(e.request.jobId, 9);
  EXPECT_STREQ(e.request.keyHash, "");

  Control(kCommandShutdown);
  e = Next();
  EXPECT_EQ(e.request.requestType, SHUTDOWN);
  thread_.join();
  EXPECT_FALSE(queue_.WaitAndTakeAll(taken_));  // stopping, and nothing after the shutdown
}

TEST_F(ListenerTest, CrashedWorkerIsDroppedAndReArmedOnItsNotice) {
  ::testing::internal::CaptureStderr();
  Control(5);  // no such command: dropped
  Control(kCommandWorkerCrashed);
  const std::int32_t none = -1;
  MPI_Send(&none, 1, MPI_INT, 0, TAG_CRASHED_RANK, parentComm);  // nothing queued
  Control(kCommandWorkerCrashed);
  const std::int32_t seven = 7;
  MPI_Send(&seven, 1, MPI_INT, 0, TAG_CRASHED_RANK, parentComm);
  QueuedRequest e = Next();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tessera: control command 5 is unknown; dropped\n");
  EXPECT_EQ(e.request.requestType, WORKERCRASHED);
  EXPECT_EQ(e.request.workerRank, 7);
  EXPECT_EQ(workerComms[1], MPI_COMM_NULL);  // dropped, its old connection retired

  // A second report before the worker is back is a repeat: it must not
  // retire the connection that recovery is about to store.
  ::testing::internal::CaptureStderr();
  Control(kCommandWorkerCrashed);
  MPI_Send(&seven, 1, MPI_INT, 0, TAG_CRASHED_RANK, parentComm);
  Control(kCommandJobEnd, 1);
  EXPECT_EQ(Next().request.requestType, JOBEND);  // nothing queued for the repeat
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessera: the crash of worker 7 was reported again before it was back; the repeat is "
            "dropped\n");

  // What recovery does: the new connection, then the notice.
  const MPI_Comm reconnected = Dup();
  RequestListenerThrd::StoreConnection(&workerComms[1], reconnected);
  WorkerReconnectNotice notice{7, 0};
  MPI_Send(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF);
  Send(reconnected, TAG_REQUEST, COMMIT, 7);
  e = Next();
  EXPECT_EQ(e.request.requestType, COMMIT);
  EXPECT_EQ(CommOf(e.client.replyComm), reconnected);

  // Recovered, the worker may crash again, and that is a new report.
  Control(kCommandWorkerCrashed);
  MPI_Send(&seven, 1, MPI_INT, 0, TAG_CRASHED_RANK, parentComm);
  EXPECT_EQ(Next().request.requestType, WORKERCRASHED);
}

TEST_F(ListenerTest, AWorkerIsTheNumberOfItsConnection) {
  ::testing::internal::CaptureStderr();
  Send(workerComms[0], TAG_REQUEST, COMMIT, 7);  // worker 3 claims to be 7
  Send(workerComms[0], TAG_REQUEST, ACQUIRE, -1);
  const QueuedRequest first = Next();
  const QueuedRequest second = Next();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessera: worker 3 sent requests as worker 7; they are taken as its own\n");  // once
  for (const QueuedRequest& e : {first, second}) {
    EXPECT_EQ(e.request.workerRank, 3);
    EXPECT_EQ(e.client.clientWorkerRank, 3);
  }
}

// Messages that are all there when the listener looks: the workers' go
// first, as they were sent before the controller's commands (a COMMIT before
// the crash of its worker, a job's last CREATE before its end).
class ListenerOrderTest : public ListenerTest {
 protected:
  ListenerOrderTest() { startAtOnce_ = false; }
};

TEST_F(ListenerOrderTest, WorkersRequestsGoBeforeTheCommandsThatCameWithThem) {
  Send(workerComms[1], TAG_REQUEST, COMMIT, 7);
  Control(kCommandWorkerCrashed);
  const std::int32_t seven = 7;
  MPI_Send(&seven, 1, MPI_INT, 0, TAG_CRASHED_RANK, parentComm);
  Send(workerComms[0], TAG_REQUEST, CREATE, 3);
  Control(kCommandJobEnd, 1);
  StartListening();
  std::vector<std::int32_t> order;
  for (int i = 0; i < 4; ++i) order.push_back(Next().request.requestType);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_TRUE((order[0] == COMMIT && order[1] == CREATE) || (order[0] == CREATE && order[1] == COMMIT));
  EXPECT_EQ(order[2], WORKERCRASHED);
  EXPECT_EQ(order[3], JOBEND);
}

// The listener answers a worker itself when nothing else is queued; in a
// global mode that answer may wait for the GRCS, and the controller is heard
// meanwhile. A command heard then still comes after the requests that came
// before it: a job's last CREATE before the job's end.
TEST_F(ListenerOrderTest, ACommandHeardWhileTheListenerWaitsForTheGrcsOvertakesNothing) {
  runShutDown = false;  // the tests before shut their listeners down
  std::vector<std::int32_t> dispatched;
  queue_.DispatchOnArrival([&](RasterRequest& request, ClientAddress&) {
    dispatched.push_back(request.requestType);
    LRCSGetRasterFromGRCS(request, settings_);  // forwards, and waits for the answer
    return true;
  });
  StartListening();
  Send(workerComms[0], TAG_REQUEST, ACQUIRE, 3);
  RasterRequest forwarded{};
  MPI_Recv(&forwarded, 1, requestDatatype, 0, TAG_REQUEST, parentComm, MPI_STATUS_IGNORE);
  // While the listener waits for the answer: worker 7's CREATE, then the
  // job's end, both there before it looks again.
  Send(workerComms[1], TAG_REQUEST, CREATE, 7);
  Control(kCommandJobEnd, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  forwarded.requestType = FIRSTOCCUR;
  MPI_Send(&forwarded, 1, requestDatatype, 0, TAG_REQUEST, parentComm);
  const QueuedRequest first = Next();
  const QueuedRequest second = Next();
  EXPECT_EQ(dispatched, std::vector<std::int32_t>{ACQUIRE});
  EXPECT_EQ(first.request.requestType, CREATE);
  EXPECT_EQ(first.client.clientWorkerRank, 7);
  EXPECT_EQ(second.request.requestType, JOBEND);
}

TEST_F(ListenerTest, AStopNoticeEndsTheListenerWithoutAShutdown) {
  RequestListenerThrd::Stop();
  thread_.join();  // returns: nothing else was sent
}

TEST_F(ListenerTest, AnOversizedMessageDoesNotSilenceTheWorker) {
  char oversized[100] = {};
  ::testing::internal::CaptureStderr();
  MPI_Send(oversized, sizeof(oversized), MPI_BYTE, 0, TAG_REQUEST, workerComms[0]);
  Send(workerComms[0], TAG_REQUEST, ACQUIRE, 3, 77);
  // Open MPI reports the truncation (the message is then dropped) or hands
  // over the first 72 bytes; either way the worker's next request arrives.
  QueuedRequest e = Next();
  if (e.request.xObjNum != 77) {
    EXPECT_EQ(CommOf(e.client.replyComm), workerComms[0]);
    e = Next();
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.request.xObjNum, 77);
  EXPECT_EQ(e.client.clientWorkerRank, 3);
}

}  // namespace
}  // namespace tessera
