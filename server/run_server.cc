#include "server/run_server.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "common/raster_log.h"
#include "database/dispatcher.h"
#include "database/server_database.h"
#include "messaging/bells.h"
#include "messaging/crash_recovery.h"
#include "messaging/request_listener.h"
#include "messaging/request_queue.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "server/request_loop.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

// The listener must not outlive the loop that an error ended: a thread still
// joinable when its object goes would end the process on the spot, before
// termination could tell the controller.
void StopAndJoin(std::thread& listenerThread) {
  RequestListenerThrd::Stop();
  listenerThread.join();
}

}  // namespace

void RunServer(ServerSettings& settings) {
  const bool grcs = isGRCS();
  // An LRCS that holds its host's rasters in shared memory keeps a record of
  // them, so that a later LRCS can reclaim them if this one is killed; it
  // reclaims what killed ones left first (killed workers' records of the
  // segments they made among them), as well as segments that killed workers
  // were still making. The record ends after the database, and with it every
  // segment, is gone.
  const bool holdsSegments = !grcs && (settings.sharedRCMode & kMemoryBit) != 0;
  struct HoldingRecord {
    explicit HoldingRecord(bool on) : on(on) {
      const int reclaimed =
          on ? SharedSegment::StartHoldingRecord() : 0;
      if (reclaimed > 0) {
        std::fprintf(stderr, "Tessera: LRCS %d reclaimed %d shared-memory segment(s) that a killed run left behind\n",
                     lrcsNumber, reclaimed);
        std::fflush(stderr);
      }
      if (const int failure = on ? SharedSegment::HoldingRecordFailure() : 0) {
        std::fprintf(stderr,
                     "Tessera: LRCS %d cannot make the record of the segments it holds in /dev/shm (%s): "
                     "it keeps no raster in shared memory, and its workers render alone what no other "
                     "tier holds\n",
                     lrcsNumber, std::strerror(failure));
        std::fflush(stderr);
      }
    }
    ~HoldingRecord() {
      if (!on) return;
      SharedSegment::ReclaimWhatTheDeadLeft();
      SharedSegment::EndHoldingRecord();
    }
    const bool on;
  } record(holdsSegments);
  if (holdsSegments) {
    std::printf("Tessera: LRCS %d keeps at most %lld bytes of rasters in shared memory (-maxsharedrastercache)\n",
                lrcsNumber, static_cast<long long>(settings.maxSharedRasterCache));
    std::fflush(stdout);
  }
  ServerDatabase database(&settings);
  LogServerHeader(grcs, settings);
  {
    // No other thread runs yet; the lock is the rule of its operations.
    MutexLock lock(&database.mutex);
    if (grcs) {
      // Its clients are LRCSs, whose requests carry their LRCS number.
      if (settings.sharedRCMode & (kMemoryBit | kDiskBit)) SetWorkerLabel("LRCS-");
      database.readDatabaseFile(settings.grcsDir);
    } else if (settings.sharedRCMode == D_LRCS) {
      database.readDatabaseFile(settings.lrcsDir);
    }
  }
  LiveServerIdentity identity;
  identity.grcs = grcs;
  identity.lrcsNumber = grcs ? 0 : lrcsNumber;
  identity.mode = settings.sharedRCMode;
  identity.clientsAreLrcs = grcs && (settings.sharedRCMode & (kMemoryBit | kDiskBit)) != 0;
  identity.budget =
      holdsSegments ? static_cast<std::uint64_t>(settings.maxSharedRasterCache) : 0;
  // The job's run is named by its GRCS, as its bell board names it to
  // every LRCS of the job.
  GrcsOfJob run = PublishedGrcs();
  if (grcs) {
    char host[kHostNameCapacity];
    int length = 0;
    GetHostName(host, &length);
    run = GrcsOfJob{CurrentProcessId(), host};
  }
  identity.runPid = run.pid;
  identity.runHost = run.host;
  database.counters.Publish(identity);
  {
    // What the database file brought back.
    MutexLock lock(&database.mutex);
    database.counters.Held(database.rasterCount, database.totalSize);
  }
  database.counters.Serving();

  // Workers still not back after a crash are given up once the loop has
  // ended, however it ended.
  struct Reconnects {
    const ServerSettings& settings;
    const bool on;
    ~Reconnects() {
      if (on) EndReconnects(settings);
    }
  } reconnects{settings, !grcs};
  const DispatchFunction dispatch = [&](RasterRequest& request, ClientAddress& client) {
    return dispatchRequest(request, client, database, settings, RecoverCrashedWorker, RecoverLostLrcs);
  };
  RequestQueue queue;
  queue.DispatchOnArrival(dispatch);
  RequestListenerThrd listener(&queue, &settings);
  std::thread listenerThread(&RequestListenerThrd::Run, &listener);
  try {
    RunRequestLoop(queue, dispatch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tessera: the request loop ended on an error: %s\n", e.what());
    std::fflush(stderr);
    StopAndJoin(listenerThread);
    throw;
  } catch (...) {
    StopAndJoin(listenerThread);
    throw;
  }
  listenerThread.join();
  database.counters.Ended();
}

}  // namespace tessera
