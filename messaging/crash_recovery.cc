#include "messaging/crash_recovery.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/raster_log.h"
#include "messaging/bells.h"
#include "messaging/request_listener.h"
#include "messaging/worker_ports.h"
#include "platform/mutex.h"
#include "platform/self_path.h"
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

// Tells the listener that the recovery of `worker` has ended: with its new
// connection in place (re-arm), or given up.
void NotifyListener(std::int32_t worker, bool rearm) {
  WorkerReconnectNotice notice{worker, rearm ? 0 : 1};
  MPI_Send(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF);
  RingOwnListener();
}

// The LRCS's accepts of restarted workers, one thread per slot. A thread
// blocked in MPI_Comm_accept cannot be woken from inside the process (a
// connect to one's own port never completes), so one whose worker never
// comes is left to end with the process; once the run is ending, an accept
// that still completes hands nothing to a listener that has stopped.
class Reconnects {
 public:
  static Reconnects& Get() {
    static Reconnects reconnects;
    return reconnects;
  }

  void Start(int slot, std::int32_t worker, const ServerSettings& settings) TS_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // The listener reports a crash again only after the recovery ended.
    if (ending_ || pending_.count(slot) != 0) return;
    pending_[slot] = worker;
    Reap();
    threads_.emplace(slot, std::thread(&Reconnects::Accept, this, slot, worker, &settings));
  }

  int End(const ServerSettings& settings) TS_EXCLUDES(mutex_) {
    std::map<int, std::int32_t> givenUp;
    {
      MutexLock lock(&mutex_);
      ending_ = true;
      givenUp = pending_;
    }
    for (const auto& [slot, worker] : givenUp) {
      LogPort(PortLine::kFailedReconnect, worker, settings);
      std::fprintf(stderr, "Tessera: LRCS %d: worker %d did not come back after its crash; the run ended without it\n",
                   lrcsNumber, worker);
      std::fflush(stderr);
    }
    MutexLock lock(&mutex_);
    for (auto& [slot, thread] : threads_) {
      if (givenUp.count(slot) != 0) {
        thread.detach();
      } else {
        finished_.push_back(std::move(thread));
      }
    }
    threads_.clear();
    Reap();
    return static_cast<int>(givenUp.size());
  }

 private:
  void Accept(int slot, std::int32_t worker, const ServerSettings* settings) TS_EXCLUDES(mutex_) {
    MPI_Comm comm = MPI_COMM_NULL;
    const bool accepted =
        MPI_Comm_accept(portNames[slot], MPI_INFO_NULL, 0, MPI_COMM_SELF, &comm) == MPI_SUCCESS;
    {
      MutexLock lock(&mutex_);
      // Given up already: the process is ending, and its MPI with it.
      if (ending_) return;
      pending_.erase(slot);
      auto self = threads_.find(slot);
      finished_.push_back(std::move(self->second));
      threads_.erase(self);
      if (accepted) {
        MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
        RequestListenerThrd::StoreConnection(&workerComms[slot], comm);
      }
    }
    LogPort(accepted ? PortLine::kReconnect : PortLine::kFailedReconnect, worker, *settings);
    NotifyListener(worker, accepted);
  }

  // Joins the threads whose accepts have ended (a thread in finished_
  // takes the lock no more).
  void Reap() TS_REQUIRES(mutex_) {
    for (std::thread& thread : finished_) thread.join();
    finished_.clear();
  }

  Mutex mutex_;
  bool ending_ TS_GUARDED_BY(mutex_) = false;
  std::map<int, std::int32_t> pending_ TS_GUARDED_BY(mutex_);  // slot -> worker
  std::map<int, std::thread> threads_ TS_GUARDED_BY(mutex_);   // slot -> its accept
  std::vector<std::thread> finished_ TS_GUARDED_BY(mutex_);
};

}  // namespace

void RecoverCrashedWorker(const ServerSettings& settings, std::int32_t crashedWorkerRank) {
  const bool grcs = isGRCS();
  if (crashedWorkerRank < 0) {
    std::fprintf(stderr, "%s: crashedWorkerRank is not valid \n", grcs ? "GRCS" : "LRCS");
    std::fflush(stderr);
    return;
  }
  if (!grcs) {
    const int slot = SlotOfWorker(crashedWorkerRank);
    if (slot >= 0) Reconnects::Get().Start(slot, crashedWorkerRank, settings);
    return;
  }
  if (crashedWorkerRank >= static_cast<std::int32_t>(workerEntries.size())) return;
  SpawnEntry& entry = workerEntries[crashedWorkerRank];
  // In mode 4 the dead worker's intercommunicator is a listener slot,
  // retired there; otherwise nobody else holds it.
  if (settings.sharedRCMode != GRCS && entry.intercomm != MPI_COMM_NULL) {
    MPI_Comm_free(&entry.intercomm);
  }
  const MPI_Comm intercomm = RespawnWorker(entry);
  if (intercomm == MPI_COMM_NULL) {
    std::fprintf(stderr, "GRCS: worker %d could not be restarted after %d attempts; the run goes on without it\n",
                 crashedWorkerRank, kMaxRespawnAttempts);
    std::fflush(stderr);
    NotifyListener(crashedWorkerRank, false);
    return;
  }
  MPI_Comm_set_errhandler(intercomm, MPI_ERRORS_RETURN);
  RequestListenerThrd::StoreConnection(&entry.intercomm, intercomm);
  NotifyListener(crashedWorkerRank, true);
}

int EndReconnects(const ServerSettings& settings) { return Reconnects::Get().End(settings); }

void RecoverLostLrcs(const ServerSettings&, std::int32_t serverLine) {
  const std::int32_t index = serverLine - 1;
  if (!isGRCS() || index < 0 || index >= static_cast<std::int32_t>(lrcsEntries.size())) return;
  SpawnEntry& entry = lrcsEntries[index];
  std::vector<char*> argv = entry.SpawnArgv();
  // MPI takes the command from the controller, the spawn's root.
  const std::string self = SelfExecutablePath();
  MPI_Comm intercomm = MPI_COMM_NULL;
  if (MPI_Comm_spawn(self.c_str(), argv.data(), 1, entry.info, 0, MPI_COMM_WORLD, &intercomm,
                     &entry.spawnError) != MPI_SUCCESS ||
      intercomm == MPI_COMM_NULL) {
    std::fprintf(stderr,
                 "GRCS: the LRCS of server line %d could not be restarted (error %d); the run goes on "
                 "without it\n",
                 serverLine, entry.spawnError);
    std::fflush(stderr);
    return;
  }
  MPI_Comm_set_errhandler(intercomm, MPI_ERRORS_RETURN);
  RequestListenerThrd::StoreConnection(&entry.intercomm, intercomm);
  WorkerReconnectNotice notice{serverLine, kRearmLrcs};
  MPI_Send(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF);
  RingOwnListener();
}

}  // namespace tessera
