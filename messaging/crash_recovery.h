// Bringing a crashed worker back: the GRCS respawns it, an LRCS accepts its
// new connection on the worker's port; then the listener is told to listen
// to the worker again.
#ifndef TESSERA_MESSAGING_CRASH_RECOVERY_H_
#define TESSERA_MESSAGING_CRASH_RECOVERY_H_

#include <cstdint>

#include "common/server_settings.h"

namespace tessera {

// Main thread, inside the dispatch of WORKERCRASHED.
//
// The GRCS respawns the worker (its position in the worker table) and
// blocks until the respawn has succeeded or been given up.
//
// An LRCS knows the worker by the id its controller chose, the GRCS by its
// position; nothing that both receive ties the two together. So the LRCS
// does not wait for the GRCS's word: it accepts the restarted worker's
// connection on a thread of its own and returns at once, serving its other
// workers meanwhile. The accept ends when the worker connects, or with the
// run (EndReconnects).
void RecoverCrashedWorker(const ServerSettings& settings, std::int32_t crashedWorkerRank);

// GRCS, main thread, inside the dispatch of SERVERLOST: respawns the LRCS
// of server line `serverLine` (from 1), collectively with the controller (one
// attempt each, so that both stop at the same one), and has the listener
// listen to the new one. The controller then starts it as at the job's
// start, and its workers connect to it again.
void RecoverLostLrcs(const ServerSettings& settings, std::int32_t serverLine);

// LRCS, main thread, once the request loop has ended: a worker still not
// back is given up (the "Failed to ReConnect" line and a message), its
// accept left to end with the process. Returns how many were given up.
int EndReconnects(const ServerSettings& settings);

}  // namespace tessera

#endif  // TESSERA_MESSAGING_CRASH_RECOVERY_H_
