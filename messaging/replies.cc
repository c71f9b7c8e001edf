#include "messaging/replies.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <thread>
#include <utility>

#include "messaging/bells.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "wire/mpi_wait.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"

namespace tessera {

namespace {

// A reply MPI is sending; its record must stay put until the send is done.
struct PendingReply {
  MPI_Request request;
  RasterRequest record;
  MPI_Comm comm;
};

Mutex pendingMutex;
std::list<PendingReply> pending TS_GUARDED_BY(pendingMutex);
// Replies to crashed workers: their requests are freed, but MPI may hold on
// to their records for as long as it likes, so the records are kept.
std::list<PendingReply> abandoned TS_GUARDED_BY(pendingMutex);

// Testing a send makes MPI progress, which costs a system call or more; a
// worker that does not take its replies in keeps them pending. Every reply
// tests them all only once their number has doubled since they were last
// tested, so replies cost the same each, however many are pending.
constexpr std::size_t kReapAtLeast = 64;
std::size_t reapAt TS_GUARDED_BY(pendingMutex) = kReapAtLeast;

// Forgets the replies whose sends are done.
void ReapLocked() TS_REQUIRES(pendingMutex) {
  for (auto it = pending.begin(); it != pending.end();) {
    int done = 0;
    if (MPI_Test(&it->request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
      // A failed send is over too; whatever MPI kept of it goes.
      if (it->request != MPI_REQUEST_NULL) MPI_Request_free(&it->request);
      done = 1;
    }
    it = done ? pending.erase(it) : std::next(it);
  }
  reapAt = std::max(kReapAtLeast, 2 * pending.size());
}

// True when `address` is a worker's connection: in an LRCS every one but
// the parent's (the controller's any-source channel), in the GRCS a
// worker's spawn intercommunicator (mode 4) and not an LRCS's.
bool ToAWorker(const ClientAddress& address) {
  if (!isGRCS()) return CommOf(address.replyComm) != parentComm;
  for (const SpawnEntry& entry : workerEntries) {
    if (entry.intercomm == CommOf(address.replyComm)) return true;
  }
  return false;
}

}  // namespace

void AbandonRepliesTo(MPI_Comm comm) {
  MutexLock lock(&pendingMutex);
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->comm != comm) {
      ++it;
      continue;
    }
    if (it->request != MPI_REQUEST_NULL) MPI_Request_free(&it->request);
    auto next = std::next(it);
    abandoned.splice(abandoned.end(), pending, it);
    it = next;
  }
}

bool RepliesInFlight() {
  MutexLock lock(&pendingMutex);
  // Tested while few are pending; a worker that takes none in keeps many.
  if (!pending.empty() && pending.size() < reapAt) ReapLocked();
  return !pending.empty();
}

bool FinishReplies(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    {
      MutexLock lock(&pendingMutex);
      ReapLocked();
      if (pending.empty()) return true;
      if (std::chrono::steady_clock::now() >= until) {
        for (PendingReply& reply : pending) MPI_Request_free(&reply.request);
        abandoned.splice(abandoned.end(), pending);
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SendRasterToClient(RasterRequest& record, const ClientAddress& address, bool notice) {
  int tag = TAG_REQUEST;
  if (address.channel == kAnySourceChannel) {
    tag = TAG_ANY_SOURCE_REQUEST;
    if (record.requestType == RASTERAVAIL) record.requestType = ACQUIREFROMDISK;
  } else if (record.requestType == RASTERAVAIL || notice) {
    tag = TAG_GRCS_NOTICE;
  }
  if (address.replyComm.null() || IsRetiredConnection(CommOf(address.replyComm))) {
    const auto code = static_cast<std::uint32_t>(record.requestType);
    std::fprintf(stderr, "Tessera: %s for raster %.35s to crashed worker %d discarded\n",
                 code < kRequestTypeCount ? kRequestTypeNames[code] : "reply", record.keyHash,
                 address.clientWorkerRank);
    std::fflush(stderr);
    return;
  }
  // Once the run is shut down every worker has had the answers it waited
  // for (it reported its last job); what is still queued came from one that
  // did not wait, and may be gone: writing to a worker that has ended is
  // fatal to this process in MPI. The requests are still carried out.
  if (runShutDown && ToAWorker(address)) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      std::fputs("Tessera: the run is over; answers to requests still queued from workers are not sent\n",
                 stderr);
      std::fflush(stderr);
    }
    return;
  }
  // A reply never waits for its receiver: one that died before the
  // controller reported it could otherwise hold this thread in the send.
  MutexLock lock(&pendingMutex);
  if (pending.size() >= reapAt) ReapLocked();
  pending.push_back(PendingReply{MPI_REQUEST_NULL, record, CommOf(address.replyComm)});
  PendingReply& reply = pending.back();
  if (MPI_Isend(&reply.record, 1, requestDatatype, address.replyRank, tag, CommOf(address.replyComm),
                &reply.request) != MPI_SUCCESS) {
    pending.pop_back();
    std::fputs("SendRasterToClient Error\n", stderr);
    std::fflush(stderr);
    return;
  }
  RingClient(address);
}

void AnswerClient(RasterRequest& record, const ClientAddress& address, std::int32_t code) {
  record.requestType = code;
  SendRasterToClient(record, address);
}

namespace {

// Once the run is shut down the GRCS may end without answering what an LRCS
// still forwards from its queue: how long the answer is waited for then.
constexpr std::chrono::seconds kGrcsPatienceAfterShutdown{5};

// Set when the GRCS stayed silent after the shutdown; the dispatching thread only.
bool grcsSilent = false;

// Set on the listener thread only (ListenWhileWaitingForGrcs).
thread_local std::function<void()> listenMeanwhile;

// Waits for the receive `request` of the GRCS's answer. False when the run
// was shut down and the answer did not come within the patience since;
// otherwise true, with `*rc` the result of the receive.
bool WaitForGrcs(MPI_Request* request, int* rc) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point giveUpAt = Clock::time_point::max();
  bool gaveUp = false;
  // Sleeps on this LRCS's bell, which the GRCS rings after its answer (and
  // the controller after its commands). A GRCS that died answers nothing:
  // its process is watched where it shares this host, and the controller
  // says so wherever it runs.
  BellWait wait = GrcsAnswerBellWait();
  const int grcs = GrcsProcess();
  wait.peerGone = [grcs] { return grcsLost || (grcs > 0 && ProcessGone(grcs)); };
  *rc = WaitGentlyFor(
      [&](int* done) {
        const int result = MPI_Test(request, done, MPI_STATUS_IGNORE);
        if (result != MPI_SUCCESS || *done) return result;
        if (listenMeanwhile) listenMeanwhile();
        const Clock::time_point now = Clock::now();
        if (runShutDown && giveUpAt == Clock::time_point::max()) giveUpAt = now + kGrcsPatienceAfterShutdown;
        gaveUp = now >= giveUpAt;
        *done = gaveUp;
        return MPI_SUCCESS;
      },
      wait);
  if (*rc == kPeerGone) {
    NoteGrcsLost();
    gaveUp = true;
  }
  return !gaveUp;
}

// What a server without the global cache answers where this LRCS would
// have asked the GRCS: make it here.
std::int32_t LocalAnswer(std::int32_t asked) {
  if (asked == COMMIT) return CREATE;
  if (asked == ACQUIRE) return FIRSTOCCUR;
  return ABORT;
}

}  // namespace

void NoteGrcsLost() {
  if (grcsLost.exchange(true)) return;
  std::fprintf(stderr,
               "Tessera: LRCS %d: the GRCS is gone; this server serves its host from what it holds "
               "from now on, without the global cache\n",
               lrcsNumber);
  std::fflush(stderr);
}

void LRCSGetRasterFromGRCS(RasterRequest& record, const ServerSettings& settings) {
  if (grcsLost) {
    record.requestType = LocalAnswer(record.requestType);
    return;
  }
  // After the shutdown nobody waits for the answer, and the GRCS may have
  // ended: a message to a process that has gone can end this one.
  if (grcsSilent || runShutDown) {
    record.requestType = ABORT;
    return;
  }
  RasterRequest forwarded = record;
  forwarded.workerRank = lrcsNumber;
  if (MPI_Send(&forwarded, 1, requestDatatype, settings.grcsRank, TAG_REQUEST, parentComm) !=
      MPI_SUCCESS) {
    // A GRCS that died is no reason to end: this server serves alone.
    const int grcs = GrcsProcess();
    if (grcs > 0 && ProcessGone(grcs)) {
      NoteGrcsLost();
      record.requestType = LocalAnswer(record.requestType);
      return;
    }
    std::fputs("LRCSGetRasterFromGRCS Error in MPI_SEND \n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  RingGrcs();
  RasterRequest answer;
  MPI_Request request = MPI_REQUEST_NULL;
  int rc = MPI_Irecv(&answer, 1, requestDatatype, settings.grcsRank, TAG_REQUEST, parentComm, &request);
  if (rc == MPI_SUCCESS && !WaitForGrcs(&request, &rc)) {
    MPI_Cancel(&request);
    MPI_Status status;
    MPI_Wait(&request, &status);  // at once: cancelled, or the answer came after all
    int cancelled = 0;
    MPI_Test_cancelled(&status, &cancelled);
    if (cancelled && grcsLost) {
      record.requestType = LocalAnswer(record.requestType);
      return;
    }
    if (cancelled) {
      grcsSilent = true;
      std::fprintf(stderr,
                   "Tessera: LRCS %d: the GRCS did not answer within %d s of the end of the run; "
                   "what is still queued for it is answered ABORT\n",
                   lrcsNumber, static_cast<int>(kGrcsPatienceAfterShutdown.count()));
      std::fflush(stderr);
      record.requestType = ABORT;
      return;
    }
  }
  if (rc != MPI_SUCCESS) {
    const int grcs = GrcsProcess();
    if (grcs > 0 && ProcessGone(grcs)) {
      NoteGrcsLost();
      record.requestType = LocalAnswer(record.requestType);
      return;
    }
    std::fputs("LRCSGetRasterFromGRCS Error in MPI_RECV \n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  record.requestType = answer.requestType;
}

void ListenWhileWaitingForGrcs(std::function<void()> listen) { listenMeanwhile = std::move(listen); }

void LRCSCacheRasterAtGRCS(const std::string& keyHash, const ServerSettings& settings,
                           std::int32_t code, std::int32_t jobId, std::int32_t xObjNum,
                           std::int32_t jobMarkA, std::int32_t jobMarkB) {
  // After the shutdown the GRCS may have ended, and a message to a process
  // that has gone can hold or end this one; the GRCS deletes or keeps what
  // it knows without it.
  if (runShutDown || grcsLost) return;
  RasterRequest announcement{};
  std::strncpy(announcement.keyHash, keyHash.c_str(), kKeyHashSize - 1);
  announcement.requestType = code;
  announcement.jobId = jobId;
  announcement.surface = -1;
  announcement.xObjNum = xObjNum;
  announcement.workerRank = lrcsNumber;
  announcement.rasterSize = 0;
  announcement.jobMarkA = jobMarkA;
  announcement.jobMarkB = jobMarkB;
  if (MPI_Send(&announcement, 1, requestDatatype, settings.grcsRank, TAG_REQUEST, parentComm) !=
      MPI_SUCCESS) {
    std::fputs("LRCSCacheRasterAtGRCS Error", stderr);
    std::fflush(stderr);
    return;
  }
  RingGrcs();
}

}  // namespace tessera
