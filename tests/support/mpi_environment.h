// MPI for in-process tests: initialised once at MPI_THREAD_MULTIPLE with the
// server's datatypes, and helpers that play the other end of a channel on
// MPI_COMM_SELF.
#ifndef TESSERA_TESTS_SUPPORT_MPI_ENVIRONMENT_H_
#define TESSERA_TESTS_SUPPORT_MPI_ENVIRONMENT_H_

#include <mpi.h>

#include <vector>

#include "messaging/queued_request.h"
#include "wire/mpi_comm_handle.h"
#include "wire/wire_records.h"

namespace tessera::testing {

// One record that arrived, with the tag it came on.
struct Received {
  int tag;
  RasterRequest record;
};

// Every RasterRequest waiting on `comm` (any tag), oldest first.
std::vector<Received> Drain(MPI_Comm comm);

// A client address whose replies come back to this process on `comm`.
ClientAddress SelfClient(std::int32_t workerRank, MPI_Comm comm = MPI_COMM_SELF,
                         std::int32_t channel = kRequestChannel);

}  // namespace tessera::testing

#endif  // TESSERA_TESTS_SUPPORT_MPI_ENVIRONMENT_H_
