// The start of a worker's part in the reference controller's jobs, the same
// for every kind of worker.
#ifndef TESSERA_PEERS_WORKER_JOB_START_H_
#define TESSERA_PEERS_WORKER_JOB_START_H_

#include <mpi.h>

namespace tessera::job {

// Tells the controller (rank 0 of `parent`) where this worker runs and
// waits until it says that the jobs begin; returns the number of the last
// job to run (0: none, the job's start failed).
int GreetControllerAndAwaitStart(MPI_Comm parent);

}  // namespace tessera::job

#endif  // TESSERA_PEERS_WORKER_JOB_START_H_
