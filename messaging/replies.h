// Putting RasterRequest records on the wire outside the listener thread:
// replies to clients, and an LRCS's requests and announcements to the GRCS.
//
// Threads: SendRasterToClient from the dispatching thread and the raster
// reader thread; LRCSGetRasterFromGRCS from the dispatching thread only (the
// main thread or the listener, one at a time: its receive must be the only
// one waiting for the GRCS's answers); LRCSCacheRasterAtGRCS from the raster
// writer thread. No lock is held around them.
#ifndef TESSERA_MESSAGING_REPLIES_H_
#define TESSERA_MESSAGING_REPLIES_H_

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/live_counters.h"
#include "common/server_settings.h"
#include "messaging/queued_request.h"
#include "wire/mpi_comm_handle.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera {

// The id a client's counts go by in the live counters: the worker id of a
// request on a connection slot (or the LRCS number at the GRCS), any number.
// The controller's commands and, at an LRCS, the GRCS's records are no
// client's.
inline std::int32_t LiveCounterId(const ClientAddress& client) {
  const bool fromGrcs = parentComm != MPI_COMM_NULL && CommOf(client.replyComm) == parentComm;
  return client.channel == kRequestChannel && !fromGrcs ? client.clientWorkerRank : kNotAClient;
}

// Sends `record` to whoever `address` names. The tag: 23 on the any-source
// channel (where a RASTERAVAIL becomes ACQUIREFROMDISK in `record` itself),
// else 24 for RASTERAVAIL and for every `notice` (what a GRCS sends an LRCS
// it had parked, so that the LRCS's listener receives it), and 22 for
// everything else. A failed send is reported on standard error and
// otherwise lost.
// The send does not wait for the receiver: the record is copied and sent
// in the background (see FinishReplies). Once the run is shut down
// (`runShutDown`) nothing more is sent to workers.
void SendRasterToClient(RasterRequest& record, const ClientAddress& address, bool notice = false);

// A crashed worker's connection: replies still on their way to it are
// given up, so that nothing waits for them. Listener thread.
void AbandonRepliesTo(MPI_Comm comm);

// True while a reply is not yet on its way: its send waits for this
// process to make MPI progress (the receiver was full when it was posted),
// so the process must not sleep long, whatever rings.
bool RepliesInFlight();

// Termination: waits until every reply has been sent, at most `patience`;
// false when some were given up then.
bool FinishReplies(std::chrono::milliseconds patience);

// Sets the reply code and sends: the "answer" of the dispatcher.
void AnswerClient(RasterRequest& record, const ClientAddress& address, std::int32_t code);

// Forwards a worker's request to the GRCS marked with this LRCS's number and
// waits for the answer, whose code is stored in `record.requestType`; every
// other field of `record` is left as it was. Ends the process when the GRCS
// cannot be reached, unless it died (below). Once the run is shut down (`runShutDown`) the GRCS may
// have ended: nothing more is forwarded (the answer is ABORT), and an answer
// still awaited that does not come within 5 s is given up.
//
// Once the GRCS is lost (`grcsLost`: its process died while an answer was
// awaited, or the controller said so) nothing is forwarded: the answer is
// the one a server without the global cache gives (CREATE to a COMMIT,
// FIRSTOCCUR to an ACQUIRE).
void LRCSGetRasterFromGRCS(RasterRequest& record, const ServerSettings& settings);

// Sets `grcsLost`, saying so once.
void NoteGrcsLost();

// The listener thread, which may dispatch a request itself and so wait for
// the GRCS's answer in LRCSGetRasterFromGRCS, is the thread that hears the
// controller's commands (the run's end among them): `listen` is called
// between polls of such a wait on this thread, to hear them meanwhile.
void ListenWhileWaitingForGrcs(std::function<void()> listen);

// Tells the GRCS that a raster's files were copied into the global directory
// (CREATE) or that copying them failed (ABORT). No answer comes back.
// Nothing is sent once the run is shut down (`runShutDown`).
void LRCSCacheRasterAtGRCS(const std::string& keyHash, const ServerSettings& settings,
                           std::int32_t code, std::int32_t jobId, std::int32_t xObjNum,
                           std::int32_t jobMarkA, std::int32_t jobMarkB);

}  // namespace tessera

#endif  // TESSERA_MESSAGING_REPLIES_H_
