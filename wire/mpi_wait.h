// Waiting for MPI requests without burning a processor. Open MPI's own
// waits poll at full speed; the render workers need the processors, so a
// waiting server or worker polls for a short while and then sleeps.
//
// Where the senders ring a bell (wire/bell_board.h) after each record, the
// sleep is on that bell and ends the moment a record is on its way; where
// every sender rings, it may last long, since nothing arrives unannounced.
// Without a bell (or where some sender does not ring) the sleeps grow to a
// short ceiling between polls, which bounds how late a record is seen.
#ifndef TESSERA_WIRE_MPI_WAIT_H_
#define TESSERA_WIRE_MPI_WAIT_H_

#include <mpi.h>

#include <chrono>
#include <functional>

#include "platform/bell.h"

namespace tessera {

// What a wait may sleep on. `everySenderRings` is asked before each sleep:
// true when no record can come to the waiter without a ring. `spin`: how
// long to poll before the first sleep and after each ring, where a record
// is likely soon (the answer to a request, the next request of a burst).
// `peerGone`, where set, is asked every kPeerCheckInterval or so while the
// wait goes on: true when the process the waiter waits for has died (or is
// known to be lost), and the wait ends with kPeerGone, its request still
// pending for the caller to cancel.
struct BellWait {
  Bell* bell = nullptr;
  std::function<bool()> everySenderRings;
  std::chrono::microseconds spin{0};
  std::function<bool()> peerGone;
};

// What a wait returns when `peerGone` said so; no MPI error code has this
// value.
constexpr int kPeerGone = -1;
// How often a waiter looks whether its peer is gone: a dead server is
// noticed well within a second.
constexpr std::chrono::milliseconds kPeerCheckInterval{100};

// As MPI_Waitany.
int WaitAnyGently(int count, MPI_Request requests[], int* index, MPI_Status* status,
                  const BellWait& bell = {});

// As MPI_Wait.
int WaitGently(MPI_Request* request, MPI_Status* status, const BellWait& bell = {});

// The same wait around any `poll`, which returns an MPI result and sets
// `*done` when the wait is over; for a waiter that looks at more than one
// request between its sleeps.
int WaitGentlyFor(const std::function<int(int* done)>& poll, const BellWait& bell = {});

// As MPI_Recv, for blocking receives that may wait long.
int RecvGently(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
               MPI_Status* status);

}  // namespace tessera

#endif  // TESSERA_WIRE_MPI_WAIT_H_
