// MPI start-up of a server process: its role, the start-up exchange with the
// job's controller, the spawns (GRCS) or the worker connections (LRCS), and
// the LRCS's initialisation handshake.
//
// Main thread only, before any other thread exists (ExchangeInitStatus
// afterwards too).
#ifndef TESSERA_SERVER_STARTUP_H_
#define TESSERA_SERVER_STARTUP_H_

#include <cstdint>

#include "common/server_settings.h"

namespace tessera {

// Starts MPI at MPI_THREAD_MULTIPLE and the process in its role; returns
// lrcsNumber. A start-up failure throws the integer 0. With `abortJob` set,
// a GRCS aborts the whole job as soon as its role is known.
std::int32_t StartUp(int& argc, char**& argv, ServerSettings& settings, bool abortJob);

// True once StartUp has found the role (parentComm is then meaningful).
bool RoleKnown();

// LRCS: true when StartUp found a cache directory of its mode unusable. The
// LRCS then reports a failed start-up in the initialisation handshake, while
// its workers are still connected: they end with the job, not before it.
bool LrcsStartFailed();

// LRCS: sends this process's failure flag to the controller and returns the
// job's verdict (true = initialisation failed somewhere). Exchanged once;
// later calls return the stored verdict.
bool ExchangeInitStatus(bool failed);

}  // namespace tessera

#endif  // TESSERA_SERVER_STARTUP_H_
