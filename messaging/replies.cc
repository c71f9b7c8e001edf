#include "messaging/replies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

#include "messaging/bells.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

// A reply MPI is sending; its record must stay put until the send is done.
struct PendingReply {
  MPI_Request request;
  RasterRequest record;
  MPI_Comm comm;
};

std::mutex pendingMutex;
std::list<PendingReply> pending;  // guarded by pendingMutex
// Replies to crashed workers: their requests are freed, but MPI may hold on
// to their records for as long as it likes, so the records are kept.
std::list<PendingReply> abandoned;  // guarded by pendingMutex

// Forgets the replies whose sends are done. Caller holds pendingMutex.
void ReapLocked() {
  for (auto it = pending.begin(); it != pending.end();) {
    int done = 0;
    if (MPI_Test(&it->request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
      // A failed send is over too; whatever MPI kept of it goes.
      if (it->request != MPI_REQUEST_NULL) MPI_Request_free(&it->request);
      done = 1;
    }
    it = done ? pending.erase(it) : std::next(it);
  }
}

}  // namespace

void AbandonRepliesTo(MPI_Comm comm) {
  std::lock_guard<std::mutex> lock(pendingMutex);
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

bool FinishReplies(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(pendingMutex);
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
  if (address.replyComm == MPI_COMM_NULL || IsRetiredConnection(address.replyComm)) {
    const auto code = static_cast<std::uint32_t>(record.requestType);
    std::fprintf(stderr, "Tessera: %s for raster %.35s to crashed worker %d discarded\n",
                 code < kRequestTypeCount ? kRequestTypeNames[code] : "reply", record.keyHash,
                 address.clientWorkerRank);
    std::fflush(stderr);
    return;
  }
  // A reply never waits for its receiver: one that died before the
  // controller reported it could otherwise hold this thread in the send.
  std::lock_guard<std::mutex> lock(pendingMutex);
  ReapLocked();
  pending.push_back(PendingReply{MPI_REQUEST_NULL, record, address.replyComm});
  PendingReply& reply = pending.back();
  if (MPI_Isend(&reply.record, 1, requestDatatype, address.replyRank, tag, address.replyComm,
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

void LRCSGetRasterFromGRCS(RasterRequest& record, const ServerSettings& settings) {
  RasterRequest forwarded = record;
  forwarded.workerRank = lrcsNumber;
  if (MPI_Send(&forwarded, 1, requestDatatype, settings.grcsRank, TAG_REQUEST, parentComm) !=
      MPI_SUCCESS) {
    std::fputs("LRCSGetRasterFromGRCS Error in MPI_SEND \n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  RingGrcs();
  RasterRequest answer;
  if (MPI_Recv(&answer, 1, requestDatatype, settings.grcsRank, TAG_REQUEST, parentComm,
               MPI_STATUS_IGNORE) != MPI_SUCCESS) {
    std::fputs("LRCSGetRasterFromGRCS Error in MPI_RECV \n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  record.requestType = answer.requestType;
}

void LRCSCacheRasterAtGRCS(const std::string& keyHash, const ServerSettings& settings,
                           std::int32_t code, std::int32_t jobId, std::int32_t xObjNum,
                           std::int32_t jobMarkA, std::int32_t jobMarkB) {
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
