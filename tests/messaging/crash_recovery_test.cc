// Crash recovery for worker numbers that name no worker: messages only.
#include "messaging/crash_recovery.h"

#include <gtest/gtest.h>

#include "messaging/worker_ports.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera {
namespace {

TEST(CrashRecoveryTest, InvalidOrUnknownWorkersChangeNothing) {
  ServerSettings settings;
  ::testing::internal::CaptureStderr();
  RecoverCrashedWorker(settings, -1);  // in the GRCS
  RecoverCrashedWorker(settings, 99);  // no such worker entry
  MPI_Comm parent;
  MPI_Comm_dup(MPI_COMM_SELF, &parent);
  parentComm = parent;  // an LRCS now
  workerCount = 0;
  RecoverCrashedWorker(settings, -1);
  RecoverCrashedWorker(settings, 7);  // no slot of that worker
  parentComm = MPI_COMM_NULL;
  MPI_Comm_free(&parent);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GRCS: crashedWorkerRank is not valid \nLRCS: crashedWorkerRank is not valid \n");
  // No notice went to the listener.
  int flag = 1;
  MPI_Iprobe(MPI_ANY_SOURCE, TAG_REARM, MPI_COMM_SELF, &flag, MPI_STATUS_IGNORE);
  EXPECT_FALSE(flag);
}

// A worker the GRCS gave up never connects again: its LRCS hears so and
// ends the recovery instead of waiting in the accept for ever.
TEST(CrashRecoveryTest, AnLrcsGivesUpAWorkerTheGrcsCouldNotRestart) {
  ServerSettings settings;
  settings.grcsRank = 0;
  MPI_Comm parent;
  MPI_Comm_dup(MPI_COMM_SELF, &parent);
  parentComm = parent;
  workerCount = 1;
  workerIds[0] = 7;
  const std::int32_t otherWorker[2] = {3, 1};  // another LRCS's worker: passed over
  const std::int32_t givenUp[2] = {7, 0};
  MPI_Send(otherWorker, 2, MPI_INT, 0, TAG_RESPAWN_VERDICT, parent);
  MPI_Send(givenUp, 2, MPI_INT, 0, TAG_RESPAWN_VERDICT, parent);
  RecoverCrashedWorker(settings, 7);  // returns: no accept
  WorkerReconnectNotice notice{-1, -1};
  MPI_Recv(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF, MPI_STATUS_IGNORE);
  EXPECT_EQ(notice.workerRank, 7);
  EXPECT_EQ(notice.skipRearm, 1);  // the listener ends the recovery without re-arming
  workerCount = 0;
  parentComm = MPI_COMM_NULL;
  MPI_Comm_free(&parent);
}

}  // namespace
}  // namespace tessera
