// The one place where a server decides what a received request means.
#ifndef TESSERA_DATABASE_DISPATCHER_H_
#define TESSERA_DATABASE_DISPATCHER_H_

#include <cstdint>
#include <functional>

#include "common/server_settings.h"
#include "database/server_database.h"
#include "messaging/queued_request.h"

namespace tessera {

// Brings back a crashed worker (respawn in the GRCS, re-accept in an LRCS);
// in the GRCS, also a lost LRCS, by its number (respawn).
using RecoverWorkerFunction = std::function<void(const ServerSettings&, std::int32_t)>;

// Handles one request on the dispatching thread (the main thread, or the
// listener answering on arrival; one at a time, see
// messaging/request_queue.h): picks the database operation by
// request code, role and sharing mode, answers the requester where an answer
// is due and writes the request's log record. `request` and `client` may be
// changed (reply code, parking). Returns false only after SHUTDOWN. Holds the
// database lock for the whole request.
//
// SERVERLOST (the controller's word that a server is lost): the GRCS aborts
// what the LRCS had promised (by the number in the client's record) and
// brings it back with `recoverLrcs` (by its server line, the request's
// workerRank); an LRCS
// told that the GRCS is lost answers ABORT to whoever waits for a raster of
// another host.
bool dispatchRequest(RasterRequest& request, ClientAddress& client, ServerDatabase& database,
                     const ServerSettings& settings, const RecoverWorkerFunction& recoverWorker,
                     const RecoverWorkerFunction& recoverLrcs = {});

}  // namespace tessera

#endif  // TESSERA_DATABASE_DISPATCHER_H_
