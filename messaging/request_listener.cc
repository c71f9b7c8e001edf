#include "messaging/request_listener.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/raster_log.h"
#include "messaging/bells.h"
#include "messaging/replies.h"
#include "messaging/worker_ports.h"
#include "platform/mutex.h"
#include "wire/mpi_comm_handle.h"
#include "wire/mpi_wait.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"

namespace tessera {

namespace {

constexpr const char* kWhere = "RequestListenerThrd::ListenForRequests";

// The workerRank of the notice that stops the listener; no worker has it.
constexpr std::int32_t kStopListening = -2;

// Guards the slot table's entries (the spawn tables' and the port table's
// connections), which live outside this file.
Mutex& ConnectionTableMutex() {
  static Mutex mutex;
  return mutex;
}

}  // namespace

void RequestListenerThrd::Stop() {
  WorkerReconnectNotice notice{kStopListening, 1};
  MPI_Send(&notice, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF);
  RingOwnListener();
}

void RequestListenerThrd::StoreConnection(MPI_Comm* slot, MPI_Comm comm) {
  MutexLock lock(&ConnectionTableMutex());
  *slot = comm;
}

MPI_Comm RequestListenerThrd::LoadConnection(const MPI_Comm* slot) {
  MutexLock lock(&ConnectionTableMutex());
  return *slot;
}

RequestListenerThrd::RequestListenerThrd(RequestQueue* queue, const ServerSettings* settings)
    : queue_(queue), settings_(settings), isGRCS_(isGRCS()) {
  for (MPI_Request& r : requests_) r = MPI_REQUEST_NULL;
  int worldRank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
  if (isGRCS_) {
    listenAnySource_ = worldRank != 1;
    std::vector<SpawnEntry>* slots = nullptr;
    if (settings->sharedRCMode == GRCS) {
      slots = &workerEntries;
    } else if (settings->sharedRCMode & (kMemoryBit | kDiskBit)) {
      slots = &lrcsEntries;
    }
    if (slots != nullptr) {
      for (SpawnEntry& entry : *slots) slotComms_.push_back(&entry.intercomm);
    }
    anySourceComm_ = controlComm_ = MPI_COMM_WORLD;
  } else {
    listenAnySource_ = settings->anySourceChannel != -1;
    for (int slot = 0; slot < workerCount; ++slot) slotComms_.push_back(&workerComms[slot]);
    anySourceComm_ = grcsComm_ = controlComm_ = parentComm;
  }
  recovering_.assign(slotComms_.size(), false);
  misnamed_.assign(slotComms_.size(), false);
  slotNumbers_.assign(slotComms_.size(), -1);
}

void RequestListenerThrd::Run() {
  PostReceives();
  ListenWhileWaitingForGrcs([this] { ListenToTheController(); });
  ListenForRequests();
  ListenWhileWaitingForGrcs(nullptr);
  CancelReceives();
}

void RequestListenerThrd::ListenToTheController() {
  int done = 0;
  if (shutdownHeard_ || MPI_Test(&requests_[controlIndex_], &done, MPI_STATUS_IGNORE) != MPI_SUCCESS ||
      !done) {
    return;
  }
  // The command may have come after requests that are here already (a
  // job's last CREATE before its end): they are queued first, as the
  // listener's own wait would have queued them, so that the command never
  // overtakes them and a SHUTDOWN drops none. The channels below the
  // control channel are the connections, the GRCS's and any source.
  int completed = 0;
  int indices[kMaxSlots + 4];
  MPI_Status statuses[kMaxSlots + 4];
  if (MPI_Testsome(controlIndex_, requests_, &completed, indices, statuses) == MPI_SUCCESS &&
      completed != MPI_UNDEFINED) {
    std::vector<std::pair<int, MPI_Status>> arrived;
    for (int i = 0; i < completed; ++i) arrived.emplace_back(indices[i], statuses[i]);
    std::sort(arrived.begin(), arrived.end(),
              [](const std::pair<int, MPI_Status>& a, const std::pair<int, MPI_Status>& b) {
                return a.first < b.first;
              });
    for (const auto& request : arrived) HandleCompletion(request.first, request.second);
  }
  // What it queues waits for the dispatch in progress to end.
  shutdownHeard_ = HandleControl();
}

void RequestListenerThrd::PostSlot(int slot) {
  requests_[slot] = MPI_REQUEST_NULL;
  // A process whose spawn failed has no connection to listen on.
  const MPI_Comm comm = LoadConnection(slotComms_[slot]);
  if (comm == MPI_COMM_NULL) return;
  if (MPI_Irecv(&slotBuffers_[slot], 1, requestDatatype, 0, TAG_REQUEST, comm,
                &requests_[slot]) != MPI_SUCCESS) {
    requests_[slot] = MPI_REQUEST_NULL;
  }
}

void RequestListenerThrd::PostFixed(int index) {
  if (index == grcsIndex_) {
    MPI_Irecv(&grcsBuffer_, 1, requestDatatype, settings_->grcsRank, TAG_GRCS_NOTICE, grcsComm_,
              &requests_[index]);
  } else if (index == anySourceIndex_) {
    MPI_Irecv(&anySourceBuffer_, 1, requestDatatype, MPI_ANY_SOURCE, TAG_ANY_SOURCE_REQUEST,
              anySourceComm_, &requests_[index]);
  } else if (index == controlIndex_) {
    MPI_Irecv(&controlBuffer_, 1, controlDatatype, 0, TAG_CONTROL, controlComm_, &requests_[index]);
  } else if (index == selfIndex_) {
    MPI_Irecv(&selfBuffer_, 1, noticeDatatype, 0, TAG_REARM, MPI_COMM_SELF, &requests_[index]);
  }
}

void RequestListenerThrd::PostReceives() {
  for (int slot = 0; slot < static_cast<int>(slotComms_.size()); ++slot) PostSlot(slot);
  activeCount_ = static_cast<int>(slotComms_.size());
  if (!isGRCS_ && (settings_->sharedRCMode & kGlobalBit)) grcsIndex_ = activeCount_++;
  if (listenAnySource_) anySourceIndex_ = activeCount_++;
  controlIndex_ = activeCount_++;
  selfIndex_ = activeCount_++;
  for (int index : {grcsIndex_, anySourceIndex_, controlIndex_, selfIndex_}) {
    if (index >= 0) PostFixed(index);
  }
}

void RequestListenerThrd::ListenForRequests() {
  // The listener may sleep long on its bell while the controller, every
  // live connection and the GRCS ring. Requests from any source are polled
  // for.
  const BellWait bell = ListenerBellWait(
      [this](int slot) { return requests_[slot] != MPI_REQUEST_NULL; },
      static_cast<int>(slotComms_.size()), anySourceIndex_ < 0);
  for (;;) {
    int index = MPI_UNDEFINED;
    MPI_Status status;
    const int rc = WaitAnyGently(activeCount_, requests_, &index, &status, bell);
    int errorClass = MPI_SUCCESS;
    if (rc != MPI_SUCCESS) MPI_Error_class(rc, &errorClass);
    if (errorClass == MPI_ERR_TRUNCATE && index >= 0 && index < activeCount_) {
      // A message larger than its record came from a live peer: it is
      // dropped and the channel listened to again.
      std::fprintf(stderr, "Tessera: a message on channel %d was larger than its record; dropped\n",
                   index);
      std::fflush(stderr);
      if (requests_[index] != MPI_REQUEST_NULL) MPI_Request_free(&requests_[index]);
      if (index < static_cast<int>(slotComms_.size())) {
        PostSlot(index);
      } else {
        PostFixed(index);
      }
      continue;
    }
    if (rc != MPI_SUCCESS) {
      std::fprintf(stderr,
                   "RCS\t%s\t%d\tSomething's afoul - MPI_Waitany did not return MPI_SUCCESS\n "
                   "ignore this error if any worker has crashed. ",
                   kWhere, 509);
      std::fflush(stderr);
      // The failed receive stays silent until the controller reports the
      // crash; it must not fail again at every wait meanwhile.
      if (index >= 0 && index < activeCount_ && requests_[index] != MPI_REQUEST_NULL) {
        MPI_Request_free(&requests_[index]);
        requests_[index] = MPI_REQUEST_NULL;
      }
      continue;
    }
    if (index == MPI_UNDEFINED) {
      std::fprintf(stderr,
                   "RCS\t%s\t%d\tSomething's afoul - MPI_Waitany returned indexOfRecv == "
                   "MPI_UNDEFINED \n",
                   kWhere, 381);
      std::fflush(stderr);
      std::_Exit(1);
    }
    // Requests are queued as they arrived. Of those that completed together
    // a worker's goes before a command of the controller (its slot comes
    // first): the controller sends a command after what it heard from the
    // workers, so a request sent before a worker's report, or before its
    // crash, is never queued behind the job's end or the crash.
    if (HandleCompletion(index, status) || shutdownHeard_) return;
  }
}

bool RequestListenerThrd::HandleCompletion(int index, const MPI_Status& status) {
  QueuedRequest entry{};
  entry.client.clientWorkerRank = -1;
  if (index == controlIndex_) return HandleControl();
  if (index == selfIndex_) return HandleNotice();
  if (index == grcsIndex_) {
    entry.client.channel = kRequestChannel;
    entry.client.replyComm = HandleOf(grcsComm_);
    entry.client.replyRank = settings_->grcsRank;
    entry.request = grcsBuffer_;
  } else if (index == anySourceIndex_) {
    entry.client.channel = kAnySourceChannel;
    entry.client.replyComm = HandleOf(anySourceComm_);
    entry.client.replyRank = status.MPI_SOURCE;
    entry.request = anySourceBuffer_;
    entry.request.xObjNum = 0;
  } else {
    entry.client.channel = kRequestChannel;
    entry.client.replyComm = HandleOf(LoadConnection(slotComms_[index]));
    entry.client.replyRank = 0;
    entry.request = slotBuffers_[index];
    // A worker's number is the connection it speaks on, whatever its record
    // says: the number decides whose commitments a crash aborts.
    const std::int32_t worker = WorkerOfSlot(index);
    if (worker >= 0 && entry.request.workerRank != worker) {
      if (!misnamed_[index]) {
        misnamed_[index] = true;
        std::fprintf(stderr,
                     "Tessera: worker %d sent requests as worker %d; they are taken as its own\n",
                     worker, entry.request.workerRank);
        std::fflush(stderr);
      }
      entry.request.workerRank = worker;
    }
    entry.client.clientWorkerRank = entry.request.workerRank;
    if (isGRCS_ && worker < 0) slotNumbers_[index] = entry.request.workerRank;
    PostSlot(index);
    queue_->Push(entry, false);
    return false;
  }
  PostFixed(index);
  queue_->Push(entry, false);
  return false;
}

bool RequestListenerThrd::HandleControl() {
  const ControlMessage message = controlBuffer_;
  QueuedRequest entry{};
  entry.client.channel = kControlChannel;
  entry.client.replyComm = HandleOf(controlComm_);
  entry.client.replyRank = 0;
  entry.client.clientWorkerRank = -1;
  switch (message.command) {
    case kCommandJobEnd:
      entry.request.requestType = JOBEND;
      entry.request.jobId = message.jobId;
      PostFixed(controlIndex_);
      queue_->Push(entry, false);
      return false;
    case kCommandShutdown:
      runShutDown = true;
      entry.request.requestType = SHUTDOWN;
      PostFixed(controlIndex_);
      queue_->Push(entry, true);
      return true;
    case kCommandWorkerCrashed: {
      std::int32_t crashedWorkerRank = -1;
      MPI_Recv(&crashedWorkerRank, 1, MPI_INT, 0, TAG_CRASHED_RANK, controlComm_, MPI_STATUS_IGNORE);
      PostFixed(controlIndex_);
      if (crashedWorkerRank < 0) return false;
      entry.request.requestType = WORKERCRASHED;
      entry.request.workerRank = crashedWorkerRank;
      if (!DropSlot(SlotOf(crashedWorkerRank), crashedWorkerRank)) {
        std::fprintf(stderr,
                     "Tessera: the crash of worker %d was reported again before it was back; the "
                     "repeat is dropped\n",
                     crashedWorkerRank);
        std::fflush(stderr);
        return false;
      }
      queue_->Push(entry, false);
      return false;
    }
    case kCommandServerLost: {
      std::int32_t number = -1;
      MPI_Recv(&number, 1, MPI_INT, 0, TAG_CRASHED_RANK, controlComm_, MPI_STATUS_IGNORE);
      PostFixed(controlIndex_);
      if (!LoseServer(number)) return false;
      entry.request.requestType = SERVERLOST;
      entry.request.workerRank = number;
      // At the GRCS, the number the lost LRCS went by, when it said any.
      if (isGRCS_) entry.client.clientWorkerRank = slotNumbers_[number - 1];
      queue_->Push(entry, false);
      return false;
    }
    default:
      std::fprintf(stderr, "Tessera: control command %d is unknown; dropped\n", message.command);
      std::fflush(stderr);
      PostFixed(controlIndex_);
      return false;
  }
}

int RequestListenerThrd::SlotOf(std::int32_t worker) const {
  if (isGRCS_) {
    // Only in mode 4 are the GRCS's slots workers; otherwise they are LRCSs,
    // whose connections a worker's crash must not touch.
    if (settings_->sharedRCMode != GRCS) return -1;
    return worker >= 0 && worker < static_cast<int>(slotComms_.size()) ? worker : -1;
  }
  return SlotOfWorker(worker);
}

std::int32_t RequestListenerThrd::WorkerOfSlot(int slot) const {
  if (!isGRCS_) return workerIds[slot];
  return settings_->sharedRCMode == GRCS ? slot : -1;
}

bool RequestListenerThrd::DropSlot(int slot, std::int32_t crashedWorkerRank) {
  if (isGRCS_) workerCrashed = true;
  if (slot < 0) return true;
  if (recovering_[slot]) return false;
  recovering_[slot] = true;
  ReleaseClientBell(slot);
  CancelReceive(requests_[slot], isGRCS_ ? crashedWorkerRank : slot);
  // Parked requests may still name this connection: it is retired, not
  // freed, so their replies are recognised and discarded.
  const MPI_Comm old = LoadConnection(slotComms_[slot]);
  if (old != MPI_COMM_NULL) {
    RetireConnection(old);
    AbandonRepliesTo(old);
  }
  StoreConnection(slotComms_[slot], MPI_COMM_NULL);
  return true;
}

bool RequestListenerThrd::LoseServer(std::int32_t number) {
  if (!isGRCS_) {
    // Only the GRCS (0) is a server an LRCS depends on.
    if (number != 0 || grcsLost.load()) return false;
    NoteGrcsLost();
    if (grcsIndex_ >= 0) CancelReceive(requests_[grcsIndex_], 0);
    return true;
  }
  // The GRCS's slots are its LRCSs, that of server line n in slot n - 1,
  // except in mode 4.
  const int slot = number - 1;
  if (settings_->sharedRCMode == GRCS || slot < 0 || slot >= static_cast<int>(slotComms_.size())) {
    return false;
  }
  const MPI_Comm old = LoadConnection(slotComms_[slot]);
  if (old == MPI_COMM_NULL || IsRetiredConnection(old)) return false;  // a repeat
  CancelReceive(requests_[slot], number);
  ForgetLrcsBell(number);
  // Answers to it, parked or on their way, are discarded.
  RetireConnection(old);
  AbandonRepliesTo(old);
  StoreConnection(slotComms_[slot], MPI_COMM_NULL);
  return true;
}

bool RequestListenerThrd::HandleNotice() {
  const WorkerReconnectNotice notice = selfBuffer_;
  if (notice.workerRank == kStopListening) return true;
  if (notice.skipRearm == kRearmLrcs) {
    const int slot = notice.workerRank - 1;
    if (isGRCS_ && slot >= 0 && slot < static_cast<int>(slotComms_.size())) PostSlot(slot);
    PostFixed(selfIndex_);
    return false;
  }
  const int slot = SlotOf(notice.workerRank);
  if (slot >= 0) {
    // The recovery has ended, with the worker back or given up.
    recovering_[slot] = false;
    if (notice.skipRearm == 0) {
      PostSlot(slot);
      if (!isGRCS_) LogPort(PortLine::kReconnect, notice.workerRank, *settings_);
    }
  }
  PostFixed(selfIndex_);
  return false;
}

void RequestListenerThrd::CancelReceives() {
  for (int i = 0; i < activeCount_; ++i) {
    if (requests_[i] != MPI_REQUEST_NULL) CancelReceive(requests_[i], i);
  }
}

void RequestListenerThrd::CancelReceive(MPI_Request& request, int number) {
  if (request == MPI_REQUEST_NULL) return;
  MPI_Cancel(&request);
  if (MPI_Request_free(&request) != MPI_SUCCESS) {
    std::fprintf(stderr, "WARNING GRCS: failed to cancel the non-Blocking request for worker : %d \n",
                 number);
    std::fflush(stderr);
  }
  request = MPI_REQUEST_NULL;
}

}  // namespace tessera
