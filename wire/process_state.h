// The process-wide state that start-up establishes: the role of this server
// process and its place in the job.
//
// Written by start-up on the main thread before any other thread exists
// (tests set it the same way); read-only for every thread afterwards, except
// `workerCrashed` and `runShutDown`, which the listener sets.
#ifndef TESSERA_WIRE_PROCESS_STATE_H_
#define TESSERA_WIRE_PROCESS_STATE_H_

#include <mpi.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tessera {

// The parent intercommunicator; MPI_COMM_NULL in the GRCS.
extern MPI_Comm parentComm;
// This server's number: 0 in the GRCS, from the start-up parameters in an LRCS.
extern std::int32_t lrcsNumber;
// The job's initialisation verdict as this LRCS received it: -1 not yet
// exchanged, 0 succeeded, 1 failed. Main thread only.
extern std::int32_t initVerdict;
// The process's exit status: 0, or 1 when it could not start at all (a GRCS
// with no controller beside it).
extern int startUpExitStatus;
// Set in the GRCS when the controller reports a crashed worker.
extern std::atomic<bool> workerCrashed;
// Set when the controller's SHUTDOWN has arrived. The run is over: the
// controller and the GRCS may end at any moment, while this server may
// still have requests queued before its SHUTDOWN and rasters to delete.
extern std::atomic<bool> runShutDown;
// LRCS: set when the GRCS is gone (its process died, or the controller said
// so). Nothing more is forwarded to it or copied for it; this server serves
// its host from what it holds, as in its mode without the global cache.
extern std::atomic<bool> grcsLost;

// True in the GRCS: the process has no parent intercommunicator.
bool isGRCS();

// Connections of crashed clients. The listener retires a crashed worker's
// connection instead of freeing it, so that no reply can ever go out on a
// freed handle (nor on a new connection that happened to get the old
// handle's value); replies addressed to a retired connection are discarded.
// Any thread.
void RetireConnection(MPI_Comm comm);
bool IsRetiredConnection(MPI_Comm comm);
// Termination, once no thread sends any more.
void FreeRetiredConnections();

// Room for the longest host name GetHostName gives, terminator included.
constexpr int kHostNameCapacity = MPI_MAX_PROCESSOR_NAME + 1;

// The MPI processor name cut at its first '.', so without its domain, into
// `name` (kHostNameCapacity bytes, zero-filled past the name); its length
// into `*length`.
void GetHostName(char* name, int* length);

}  // namespace tessera

#endif  // TESSERA_WIRE_PROCESS_STATE_H_
