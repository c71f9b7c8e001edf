// Crash recovery for worker numbers that name no worker, and an LRCS's
// recovery of a worker that never comes back.
#include "messaging/crash_recovery.h"

#include <cstdio>
#include <cstdlib>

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

// The LRCS knows a crashed worker by the id its controller chose, which
// need not be the worker's position (the number the GRCS knows): it waits
// for nobody's word, but accepts the worker's new connection on a thread of
// its own and goes on at once. A worker that never comes back is given up
// at the end of the run.
TEST(CrashRecoveryTest, AnLrcsGoesOnWhileItsWorkerIsRespawnedAndGivesUpOneThatNeverComes) {
  ServerSettings settings;
  MPI_Comm parent;
  MPI_Comm_dup(MPI_COMM_SELF, &parent);
  parentComm = parent;
  workerCount = 1;
  workerIds[0] = 7;
  workerComms[0] = MPI_COMM_NULL;  // dropped by the listener
  ASSERT_EQ(MPI_Open_port(MPI_INFO_NULL, portNames[0]), MPI_SUCCESS);
  ::testing::internal::CaptureStderr();
  RecoverCrashedWorker(settings, 7);  // returns although nobody connects
  EXPECT_EQ(EndReconnects(settings), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tessera: LRCS 0: worker 7 did not come back after its crash; the run ended without it\n");
  // The listener, which has stopped, is told nothing.
  int flag = 1;
  MPI_Iprobe(MPI_ANY_SOURCE, TAG_REARM, MPI_COMM_SELF, &flag, MPI_STATUS_IGNORE);
  EXPECT_FALSE(flag);
  EXPECT_EQ(workerComms[0], MPI_COMM_NULL);
  // Its accept ends with the process; the port stays open for it. Open
  // MPI 4.1 may crash in MPI_Finalize under an accept still blocked (one
  // time in four here), so this process ends now, as an LRCS ends after
  // its run, with its verdict.
  workerCount = 0;
  parentComm = MPI_COMM_NULL;
  MPI_Comm_free(&parent);
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace tessera
