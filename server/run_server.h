// The serving phase of a server process.
#ifndef TESSERA_SERVER_RUN_SERVER_H_
#define TESSERA_SERVER_RUN_SERVER_H_

#include "common/server_settings.h"

namespace tessera {

// Builds the database, writes the log header, reads the database file,
// starts the request listener and dispatches every request it queues, one
// at a time, until SHUTDOWN; then joins the listener and destroys the
// database. Main thread.
void RunServer(ServerSettings& settings);

}  // namespace tessera

#endif  // TESSERA_SERVER_RUN_SERVER_H_
