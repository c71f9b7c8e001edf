// Waiting for MPI requests without burning a processor. Open MPI's own
// waits poll at full speed; the render workers need the processors, so an
// idle server or worker polls a little and then sleeps between polls, a
// little longer each time, up to a short ceiling.
#ifndef TESSERA_WIRE_MPI_WAIT_H_
#define TESSERA_WIRE_MPI_WAIT_H_

#include <mpi.h>

namespace tessera {

// As MPI_Waitany.
int WaitAnyGently(int count, MPI_Request requests[], int* index, MPI_Status* status);

// As MPI_Wait.
int WaitGently(MPI_Request* request, MPI_Status* status);

// As MPI_Recv, for blocking receives that may wait long.
int RecvGently(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
               MPI_Status* status);

}  // namespace tessera

#endif  // TESSERA_WIRE_MPI_WAIT_H_
