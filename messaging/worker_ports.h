// The worker ports of an LRCS: one published MPI port per worker that the
// controller assigns to it, on which the worker connects (and connects
// again after a restart).
//
// Process-wide tables, indexed by connection slot. Written during start-up
// on the main thread; afterwards workerIds and portNames are read-only, and
// a workerComms entry changes only in the crash hand-over between the
// listener and the main thread (see RequestListenerThrd).
#ifndef TESSERA_MESSAGING_WORKER_PORTS_H_
#define TESSERA_MESSAGING_WORKER_PORTS_H_

#include <mpi.h>

#include <cstdint>
#include <string>

#include "common/server_settings.h"

namespace tessera {

constexpr int kMaxWorkerSlots = 128;

extern std::int32_t workerIds[kMaxWorkerSlots];  // -1: slot not in use
extern MPI_Comm workerComms[kMaxWorkerSlots];
extern char portNames[kMaxWorkerSlots][MPI_MAX_PORT_NAME];
extern std::int32_t workerCount;

// The name a worker looks its port up by: its LRCS's host name followed by
// its own id in decimal.
std::string ServiceName(const char* hostName, std::int32_t workerId);

// The slot of worker `workerId`, or -1.
int SlotOfWorker(std::int32_t workerId);

// LRCS start-up: receives the ids of this LRCS's workers from the controller
// (tag 29, ended by -1) and, for each, opens and publishes a port and
// accepts the worker's connection. Returns the number of connected workers.
std::int32_t ConnectWorkerPorts(const ServerSettings& settings);

// Disconnects every worker connection and closes its port. A worker that
// does not disconnect within 20 s (it ended without doing so) ends this
// process, with a message: its disconnect would wait for ever.
void CloseWorkerPorts();

// Withdraws every published service name.
void UnpublishWorkerPorts();

}  // namespace tessera

#endif  // TESSERA_MESSAGING_WORKER_PORTS_H_
