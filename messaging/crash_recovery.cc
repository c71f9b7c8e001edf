#include "messaging/crash_recovery.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/raster_log.h"
#include "messaging/worker_ports.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"
#include "wire/wire_records.h"

namespace tessera {

namespace {

bool RespawnWorker(SpawnEntry& entry) {
  for (int attempt = 1; attempt <= kMaxRespawnAttempts; ++attempt) {
    std::vector<char*> argv = entry.SpawnArgv();
    if (MPI_Comm_spawn(workerCommand.c_str(), argv.data(), 1, entry.info, 0, MPI_COMM_WORLD,
                       &entry.intercomm, &entry.spawnError) == MPI_SUCCESS) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::fprintf(stderr, "GRCS: Attempt = %d Error in Restarting the worker\n", attempt);
    std::fflush(stderr);
  }
  return false;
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
    if (!RespawnWorker(entry)) {
      std::fprintf(stderr, "GRCS: worker %d could not be restarted after %d attempts; the run goes on without it\n",
                   crashedWorkerRank, kMaxRespawnAttempts);
      std::fflush(stderr);
      return;
    }
    MPI_Comm_set_errhandler(entry.intercomm, MPI_ERRORS_RETURN);
  } else {
    const int slot = SlotOfWorker(crashedWorkerRank);
    if (slot < 0) return;
    const bool accepted = MPI_Comm_accept(portNames[slot], MPI_INFO_NULL, 0, MPI_COMM_SELF,
                                          &workerComms[slot]) == MPI_SUCCESS;
    LogPort(accepted ? PortLine::kReconnect : PortLine::kFailedReconnect, crashedWorkerRank, settings);
    if (!accepted) return;
    MPI_Comm_set_errhandler(workerComms[slot], MPI_ERRORS_RETURN);
  }
  WorkerReconnectNotice notice{crashedWorkerRank, 0};
  MPI_Send(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF);
}

}  // namespace tessera
