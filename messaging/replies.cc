#include "messaging/replies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/process_state.h"

namespace tessera {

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
  if (MPI_Send(&record, 1, requestDatatype, address.replyRank, tag, address.replyComm) !=
      MPI_SUCCESS) {
    std::fputs("SendRasterToClient Error\n", stderr);
    std::fflush(stderr);
  }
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
  }
}

}  // namespace tessera
