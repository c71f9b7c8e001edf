// The hostile worker of the junk test: spawned from a worker line like any
// worker (the reference worker with `--junk N` among its arguments), it
// connects to its server as a worker does and, instead of rendering, sends
// it N random request records over the job's jobs: every code, valid or
// not; keys of every length, with and without their terminator, with bytes
// no key may hold; any sizes, worker numbers, jobs and object numbers; now
// and then a message of the wrong size or on a tag the server does not
// listen to; in a shared-memory mode, segments of its own with random
// metadata before some of its CREATEs. It never uses a key of the
// reference document, so the good workers beside it must be served as if
// it were not there.
//
// Single-threaded: it runs on the worker's main thread.
#ifndef TESSERA_PEERS_WORKER_JUNK_WORKER_H_
#define TESSERA_PEERS_WORKER_JUNK_WORKER_H_

#include <mpi.h>

#include <cstdint>
#include <random>

#include "peers/job_protocol.h"
#include "wire/wire_records.h"

namespace tessera::job {

struct JunkOptions {
  std::int64_t records = 0;  // spread evenly over the jobs
  std::uint64_t seed = 1;
  // Only ACQUIREs of keys never asked for before, as fast as they go: an
  // LRCS with the global cache forwards each to the GRCS and waits for the
  // answer, so they pile up in its queue.
  bool freshAcquiresOnly = false;
  // Waits this long after the start before each job's junk (the good
  // workers may be done by then).
  std::int64_t waitMillis = 0;
  // At the end of the run it leaves without disconnecting from its server,
  // which may still be answering what it sent.
  bool leaveWithoutDisconnect = false;
};

// Finds `--junk N`, `--junk-seed S`, `--junk-mix fresh-acquires`,
// `--junk-wait-ms W` and `--junk-leave` among a worker's arguments. False when `--junk` is not there: the worker is a good
// one. A malformed number counts as 0.
bool ParseJunkOptions(int argc, char** argv, JunkOptions* options);

// One random record from `random`, as the junk worker sends it: the key is
// never one of the reference document's ("R" and 16 hex digits).
RasterRequest JunkRecord(std::mt19937_64& random, std::int32_t workerId, std::int32_t job);

// Runs the junk worker's whole side of a job: the controller's start-up,
// the junk, an empty report per job, the end of the run. Returns the exit
// code.
int RunJunkWorker(MPI_Comm parent, const Assignment& assignment, const JunkOptions& options);

}  // namespace tessera::job

#endif  // TESSERA_PEERS_WORKER_JUNK_WORKER_H_
