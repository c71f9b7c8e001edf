// This server's bells (see wire/bell_board.h): its own board, on which its
// clients of this host ring it and it rings them, and, for an LRCS, its
// slot on the GRCS's board.
//
// Threads: OpenServerBells and CloseServerBells on the main thread, at
// start-up and termination; everything else from any thread in between.
#ifndef TESSERA_MESSAGING_BELLS_H_
#define TESSERA_MESSAGING_BELLS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/server_settings.h"
#include "messaging/queued_request.h"
#include "wire/mpi_wait.h"

namespace tessera {

// Makes and publishes this server's board and offers the GRCS's slots (its
// workers in its own mode, else its LRCSs); an LRCS offers its workers'
// slots as it opens their ports (OfferWorkerBell). An LRCS also takes its
// slot on the GRCS's board. The board is rung from other hosts only in a
// job that has processes there: for the GRCS, one whose worker
// configuration file puts a line on another host (or may, through a
// hostfile); for an LRCS, one whose GRCS is rung so, or runs elsewhere.
void OpenServerBells(const ServerSettings& settings);
void CloseServerBells();
// For a server that must end at once, from any thread: removes its board's
// name from /dev/shm, and nothing else.
void WithdrawServerBells();

// LRCS: offers connection slot `slot` to the worker that connects on `port`.
void OfferWorkerBell(int slot, const std::string& port);
// The client of connection slot `slot` crashed.
void ReleaseClientBell(int slot);
// GRCS, listener thread: the LRCS of server line `serverLine` (from 1) is
// lost. Its slot and the line to its board go; an LRCS started in its
// place takes the one and posts its own board for the other.
void ForgetLrcsBell(std::int32_t serverLine);

// The listener's wait: on this server's bell, sleeping long while the
// controller, every connection in `slots` that is live (per `live`) and, for
// an LRCS of a global mode, the GRCS ring, and no other sender is heard
// (`othersRing`). The GRCS's listener also takes its slots on the boards
// its LRCSs of this host post, as it wakes.
BellWait ListenerBellWait(std::function<bool(int slot)> live, int slots, bool othersRing);

// LRCS: the wait for the GRCS's answer to a forwarded request, on this
// LRCS's own bell, which the GRCS rings after every record it sends here.
BellWait GrcsAnswerBellWait();

// After a record was sent to the client `address` names: rings it. The
// GRCS rings an LRCS's own bell, where its listener waits for notices (tag
// 24) and its dispatching thread for answers.
void RingClient(const ClientAddress& address);
// Rings this process's own listener (a notice on MPI_COMM_SELF).
void RingOwnListener();
// LRCS: after a record was sent to the GRCS: rings it.
void RingGrcs();
// LRCS: the GRCS's process id, where it shares this host; else 0.
int GrcsProcess();
// LRCS, after OpenServerBells: the GRCS of this job, on whatever host, as
// its published board names it; pid 0 and no host when it published none.
struct GrcsOfJob {
  int pid = 0;
  std::string host;
};
GrcsOfJob PublishedGrcs();

}  // namespace tessera

#endif  // TESSERA_MESSAGING_BELLS_H_
