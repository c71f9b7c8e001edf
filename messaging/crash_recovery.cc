#include "messaging/crash_recovery.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/raster_log.h"
#include "messaging/bells.h"
#include "messaging/request_listener.h"
#include "messaging/worker_ports.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"
#include "wire/wire_records.h"

namespace tessera {

namespace {

// Respawns the worker of `entry`; the new intercommunicator, or
// MPI_COMM_NULL when every attempt failed.
MPI_Comm RespawnWorker(SpawnEntry& entry) {
  for (int attempt = 1; attempt <= kMaxRespawnAttempts; ++attempt) {
    std::vector<char*> argv = entry.SpawnArgv();
    MPI_Comm intercomm = MPI_COMM_NULL;
    if (MPI_Comm_spawn(workerCommand.c_str(), argv.data(), 1, entry.info, 0, MPI_COMM_WORLD,
                       &intercomm, &entry.spawnError) == MPI_SUCCESS) {
      return intercomm;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::fprintf(stderr, "GRCS: Attempt = %d Error in Restarting the worker\n", attempt);
    std::fflush(stderr);
  }
  return MPI_COMM_NULL;
}

// GRCS: tells every LRCS whether `worker` was restarted.
void AnnounceRespawn(std::int32_t worker, bool restarted) {
  const std::int32_t verdict[2] = {worker, restarted ? 1 : 0};
  for (SpawnEntry& lrcs : lrcsEntries) {
    if (lrcs.intercomm != MPI_COMM_NULL) {
      MPI_Send(verdict, 2, MPI_INT, 0, TAG_RESPAWN_VERDICT, lrcs.intercomm);
    }
  }
}

// LRCS: waits for the GRCS's word on `worker`, passing over what it said of
// workers of other LRCSs. True when the worker was restarted.
bool AwaitRespawn(std::int32_t worker, const ServerSettings& settings) {
  for (;;) {
    std::int32_t verdict[2] = {-1, 0};
    if (MPI_Recv(verdict, 2, MPI_INT, settings.grcsRank, TAG_RESPAWN_VERDICT, parentComm,
                 MPI_STATUS_IGNORE) != MPI_SUCCESS) {
      return false;
    }
    if (verdict[0] == worker) return verdict[1] != 0;
  }
}

// Tells the listener that the recovery of `worker` has ended: with its new
// connection in place (re-arm), or given up.
void NotifyListener(std::int32_t worker, bool rearm) {
  WorkerReconnectNotice notice{worker, rearm ? 0 : 1};
  MPI_Send(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF);
  RingOwnListener();
}

}  // namespace

void RecoverCrashedWorker(const ServerSettings& settings, std::int32_t crashedWorkerRank) {
  const bool grcs = isGRCS();
  if (crashedWorkerRank < 0) {
    std::fprintf(stderr, "%s: crashedWorkerRank is not valid \n", grcs ? "GRCS" : "LRCS");
    std::fflush(stderr);
    return;
  }
  if (grcs) {
    if (crashedWorkerRank >= static_cast<std::int32_t>(workerEntries.size())) return;
    SpawnEntry& entry = workerEntries[crashedWorkerRank];
    // In mode 4 the dead worker's intercommunicator is a listener slot,
    // retired there; otherwise nobody else holds it.
    if (settings.sharedRCMode != GRCS && entry.intercomm != MPI_COMM_NULL) {
      MPI_Comm_free(&entry.intercomm);
    }
    const MPI_Comm intercomm = RespawnWorker(entry);
    AnnounceRespawn(crashedWorkerRank, intercomm != MPI_COMM_NULL);
    if (intercomm == MPI_COMM_NULL) {
      std::fprintf(stderr, "GRCS: worker %d could not be restarted after %d attempts; the run goes on without it\n",
                   crashedWorkerRank, kMaxRespawnAttempts);
      std::fflush(stderr);
      NotifyListener(crashedWorkerRank, false);
      return;
    }
    MPI_Comm_set_errhandler(intercomm, MPI_ERRORS_RETURN);
    RequestListenerThrd::StoreConnection(&entry.intercomm, intercomm);
  } else {
    const int slot = SlotOfWorker(crashedWorkerRank);
    if (slot < 0) return;
    // A worker the GRCS could not restart never connects: waiting for it in
    // the accept would keep this LRCS from ever ending the run.
    MPI_Comm comm = MPI_COMM_NULL;
    const bool accepted =
        AwaitRespawn(crashedWorkerRank, settings) &&
        MPI_Comm_accept(portNames[slot], MPI_INFO_NULL, 0, MPI_COMM_SELF, &comm) == MPI_SUCCESS;
    LogPort(accepted ? PortLine::kReconnect : PortLine::kFailedReconnect, crashedWorkerRank, settings);
    if (!accepted) {
      NotifyListener(crashedWorkerRank, false);
      return;
    }
    MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
    RequestListenerThrd::StoreConnection(&workerComms[slot], comm);
  }
  NotifyListener(crashedWorkerRank, true);
}

}  // namespace tessera
