#include "server/run_server.h"

#include <thread>

#include "common/raster_log.h"
#include "database/dispatcher.h"
#include "database/server_database.h"
#include "messaging/crash_recovery.h"
#include "messaging/request_listener.h"
#include "messaging/request_queue.h"
#include "server/request_loop.h"
#include "wire/process_state.h"

namespace tessera {

void RunServer(ServerSettings& settings) {
  const bool grcs = isGRCS();
  ServerDatabase database(&settings);
  LogServerHeader(grcs, settings);
  if (grcs) {
    // Its clients are LRCSs, whose requests carry their LRCS number.
    if (settings.sharedRCMode & (kMemoryBit | kDiskBit)) SetWorkerLabel("LRCS-");
    database.readDatabaseFile(settings.grcsDir);
  } else if (settings.sharedRCMode == D_LRCS) {
    database.readDatabaseFile(settings.lrcsDir);
  }

  RequestQueue queue;
  RequestListenerThrd listener(&queue, &settings);
  std::thread listenerThread(&RequestListenerThrd::Run, &listener);
  RunRequestLoop(queue, [&](RasterRequest& request, ClientAddress& client) {
    return dispatchRequest(request, client, database, settings, RecoverCrashedWorker);
  });
  listenerThread.join();
}

}  // namespace tessera
