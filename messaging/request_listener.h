// The only receiver of a server process: keeps one receive posted on every
// channel, turns each message into a QueuedRequest (control commands into
// JOBEND, SHUTDOWN and WORKERCRASHED), posts the receive again and pushes
// the entry into the RequestQueue. It never replies to anybody.
//
// Threads: constructed by the main thread; Run is the body of the listener
// thread, which alone posts, waits on, cancels and frees the receives. A
// crashed worker's slot is handed over through the slot table: the listener
// frees the slot's connection when the controller reports the crash, the
// main thread stores the new connection and only then sends the
// WorkerReconnectNotice on MPI_COMM_SELF, on which the listener re-arms it.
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
  void HandleNotice();
  void DropSlot(int slot, std::int32_t crashedWorkerRank);
  // The slot of a worker number: its position in the GRCS, its id's slot in
  // an LRCS; -1 when it has none.
  int SlotOf(std::int32_t worker) const;

  RequestQueue* const queue_;
  const ServerSettings* const settings_;
  const bool isGRCS_;
  bool listenAnySource_ = false;
  std::vector<MPI_Comm*> slotComms_;  // not owned: the spawn or port tables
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
