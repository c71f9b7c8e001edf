// In-process records that go with a received request: where its reply goes,
// and the element of the RequestQueue.
#ifndef TESSERA_MESSAGING_QUEUED_REQUEST_H_
#define TESSERA_MESSAGING_QUEUED_REQUEST_H_

#include <mpi.h>

#include <cstdint>

#include "common/live_counters.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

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
  MPI_Comm replyComm = MPI_COMM_NULL;
  std::int32_t replyRank = 0;
  std::int32_t clientWorkerRank = -1;  // the request's workerRank on a connection slot
  std::int32_t waitJobId = 0;          // set by the database when it parks the requester
  std::int64_t parkedAtNs = 0;         // and when it did (LiveClockNs), for the live counters
};

// The id a client's counts go by in the live counters: the worker id of a
// request on a connection slot (or the LRCS number at the GRCS), any number.
// The controller's commands and, at an LRCS, the GRCS's records are no
// client's.
inline std::int32_t LiveCounterId(const ClientAddress& client) {
  const bool fromGrcs = parentComm != MPI_COMM_NULL && client.replyComm == parentComm;
  return client.channel == kRequestChannel && !fromGrcs ? client.clientWorkerRank : kNotAClient;
}

struct QueuedRequest {
  ClientAddress client;
  RasterRequest request;
};

}  // namespace tessera

#endif  // TESSERA_MESSAGING_QUEUED_REQUEST_H_
