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

}  // namespace
}  // namespace tessera
