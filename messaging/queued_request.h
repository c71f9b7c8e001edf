// In-process records that go with a received request: where its reply goes,
// and the element of the RequestQueue.
//
// Plain data without MPI's headers: the database keeps these records in its
// entries, and the database's MPI-free part (its table, entries and file)
// builds where there is no MPI. The communicator is a CommHandle; the code
// that sends turns it back (wire/mpi_comm_handle.h).
#ifndef TESSERA_MESSAGING_QUEUED_REQUEST_H_
#define TESSERA_MESSAGING_QUEUED_REQUEST_H_

#include <cstdint>

#include "wire/comm_handle.h"
#include "wire/records.h"

namespace tessera {

// The channel a request came on.
enum ClientChannel : std::int32_t {
  kControlChannel = 0,    // tag 21
  kAnySourceChannel = 1,  // tag 23
  kRequestChannel = 2,    // a connection slot (tag 22) or the GRCS channel (tag 24)
};

// Where the reply to a received request goes. Copied freely: into waiting
// lists and into transfer items.
struct ClientAddress {
  std::int32_t channel = kControlChannel;
  CommHandle replyComm;  // MPI_COMM_NULL until set
  std::int32_t replyRank = 0;
  std::int32_t clientWorkerRank = -1;  // the request's workerRank on a connection slot
  std::int32_t waitJobId = 0;          // set by the database when it parks the requester
  std::int64_t parkedAtNs = 0;         // and when it did (LiveClockNs), for the live counters
};

struct QueuedRequest {
  ClientAddress client;
  RasterRequest request;
};

}  // namespace tessera

#endif  // TESSERA_MESSAGING_QUEUED_REQUEST_H_
