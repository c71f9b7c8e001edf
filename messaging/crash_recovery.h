// Bringing a crashed worker back: the GRCS respawns it, an LRCS accepts its
// new connection on the worker's port; then the listener is told to listen
// to the worker again.
#ifndef TESSERA_MESSAGING_CRASH_RECOVERY_H_
#define TESSERA_MESSAGING_CRASH_RECOVERY_H_

#include <cstdint>

#include "common/server_settings.h"

namespace tessera {

// Main thread, inside the dispatch of WORKERCRASHED; blocks until the worker
// is back (or given up). The GRCS tells every LRCS how its respawn went
// (TAG_RESPAWN_VERDICT); the worker's LRCS accepts the new connection only
// after hearing that the worker was restarted.
void RecoverCrashedWorker(const ServerSettings& settings, std::int32_t crashedWorkerRank);

}  // namespace tessera

#endif  // TESSERA_MESSAGING_CRASH_RECOVERY_H_
