// The only receiver of a server process: keeps one receive posted on every
// channel, turns each message into a QueuedRequest (control commands into
// JOBEND, SHUTDOWN and WORKERCRASHED), posts the receive again and pushes
// the entry into the RequestQueue, which may have the listener dispatch a
// client's request there and then (see messaging/request_queue.h).
//
// Threads: constructed by the main thread; Run is the body of the listener
// thread, which alone posts, waits on, cancels and frees the receives. A
// crashed worker's slot is handed over through the slot table, whose
// entries change after start-up only under the table's lock
// (StoreConnection, LoadConnection): the listener retires the slot's
// connection when the controller reports the crash, the main thread stores
// the new connection and only then sends the WorkerReconnectNotice on
// MPI_COMM_SELF, on which the listener re-arms it. A second report of the
// same worker before that notice is a repeat and is dropped, so a
// connection being accepted is never retired under the main thread.
#ifndef TESSERA_MESSAGING_REQUEST_LISTENER_H_
#define TESSERA_MESSAGING_REQUEST_LISTENER_H_

#include <mpi.h>

#include <cstdint>
#include <vector>

#include "common/server_settings.h"
#include "messaging/request_queue.h"
#include "wire/wire_records.h"

namespace tessera {

class RequestListenerThrd {
 public:
  static constexpr int kMaxSlots = 128;

  // Takes the connection slots from the process's role and mode: the
  // spawned workers (GRCS, mode 4) or LRCSs (GRCS, other modes with a
  // memory or disk bit), or the accepted worker connections (LRCS).
  RequestListenerThrd(RequestQueue* queue, const ServerSettings* settings);

  // The thread body: PostReceives, ListenForRequests, CancelReceives.
  void Run();

  // Any thread of this process: makes the listener cancel its receives and
  // return without a SHUTDOWN (the server is ending on an error).
  static void Stop();

  // The slot table's entries after start-up, read and written under its
  // lock: the main thread stores a reconnected worker's connection, the
  // listener loads it when it re-arms the slot.
  static void StoreConnection(MPI_Comm* slot, MPI_Comm comm);
  static MPI_Comm LoadConnection(const MPI_Comm* slot);

  void PostReceives();
  // Returns after it has queued SHUTDOWN.
  void ListenForRequests();
  void CancelReceives();
  void CancelReceive(MPI_Request& request, int number);

 private:
  void PostSlot(int slot);
  void PostFixed(int index);
  // Builds and queues the entry of the completed channel, posts the channel
  // again; returns true after SHUTDOWN was queued.
  bool HandleCompletion(int index, const MPI_Status& status);
  bool HandleControl();
  // Between the polls of a dispatch of its own that waits for the GRCS:
  // hears the controller's commands meanwhile.
  void ListenToTheController();
  // Returns true when the notice tells the listener to stop.
  bool HandleNotice();
  // False when the crash of this worker was already reported and its
  // recovery has not ended yet: the report is a repeat.
  bool DropSlot(int slot, std::int32_t crashedWorkerRank);
  // The controller reported server `number` lost (to the GRCS the LRCS of
  // server line `number`, from 1; to an LRCS the GRCS, 0): its receive is
  // cancelled and nothing more goes to it. False when there is nothing to do (a repeat, a number that is
  // no server's here).
  bool LoseServer(std::int32_t number);
  // The worker whose connection a slot is, or -1 (a GRCS's LRCS slots).
  std::int32_t WorkerOfSlot(int slot) const;
  // The slot of a worker number: its position in the GRCS, its id's slot in
  // an LRCS; -1 when it has none.
  int SlotOf(std::int32_t worker) const;

  RequestQueue* const queue_;
  const ServerSettings* const settings_;
  const bool isGRCS_;
  bool listenAnySource_ = false;
  std::vector<MPI_Comm*> slotComms_;  // not owned: the spawn or port tables
  std::vector<bool> recovering_;      // per slot: crash reported, notice not yet come
  std::vector<bool> misnamed_;        // per slot: a wrong workerRank was reported
  // GRCS serving LRCSs, per slot: the number the LRCS's requests carry (the
  // controller chooses it), -1 before its first; what it committed to make
  // goes by that number.
  std::vector<std::int32_t> slotNumbers_;
  bool shutdownHeard_ = false;        // by ListenToTheController
  MPI_Comm anySourceComm_ = MPI_COMM_NULL;
  MPI_Comm grcsComm_ = MPI_COMM_NULL;
  MPI_Comm controlComm_ = MPI_COMM_NULL;

  MPI_Request requests_[kMaxSlots + 4];
  int activeCount_ = 0;
  int grcsIndex_ = -1;
  int anySourceIndex_ = -1;
  int controlIndex_ = -1;
  int selfIndex_ = -1;

  RasterRequest slotBuffers_[kMaxSlots];
  RasterRequest grcsBuffer_;
  RasterRequest anySourceBuffer_;
  ControlMessage controlBuffer_;
  WorkerReconnectNotice selfBuffer_;
};

}  // namespace tessera

#endif  // TESSERA_MESSAGING_REQUEST_LISTENER_H_
