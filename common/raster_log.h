// The raster server log: a human-readable record of a server's raster
// traffic, in the file that -tesseralog opened. Every line that any part of
// the server writes there is built here.
//
// Threads: any. One process-wide lock is held for the whole of each record
// (stamp, text, closing marks, flush), so records never interleave and stand
// in the order of their stamps. Callers need not test rasterLog first; every
// function returns at once, composing nothing, when the log is not open.
#ifndef TESSERA_COMMON_RASTER_LOG_H_
#define TESSERA_COMMON_RASTER_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/server_settings.h"
#include "wire/records.h"

namespace tessera {

// Writes one record: "\n\n<<< HH:MM:SS" (when stamped), `text`, "\n>>>" (when
// stamped), then flushes. Write errors are ignored.
void writeRasterLog(const std::string& text, const ServerSettings& settings, bool stamped = true);

// The label in front of a requester's number: "Worker:" until a GRCS that
// serves LRCSs changes it to "LRCS-" at start, before any other thread exists.
const char* WorkerLabel();
void SetWorkerLabel(const char* label);

// The records, one function per line of the log.
enum class RequestLine { kCached, kCancel, kGetRasterFromGrcs };
void LogServerHeader(bool global, const ServerSettings& settings);
void LogRequest(RequestLine line, const RasterRequest& request, const ServerSettings& settings);
void LogEndOfJob(std::int32_t jobId, std::uint64_t totalSize, std::uint32_t rasterCount,
                 const ServerSettings& settings);
void LogDeletedRastersForJob(std::int32_t jobId, const ServerSettings& settings);
void LogTotalSize(std::uint64_t totalSize, std::uint32_t rasterCount, const ServerSettings& settings);
void LogTotalRasterSizeOnServer(std::uint64_t totalSize, const ServerSettings& settings);
void LogDeletedCopiedRaster(std::int32_t xObjNum, const std::string& keyHash,
                            const ServerSettings& settings);
void LogWaiting(std::int32_t waitJobId, std::int32_t clientWorkerRank, std::int32_t xObjNum,
                const std::string& keyHash, const ServerSettings& settings);
// The worker form when request.workerRank is not 0, else the sibling-server
// form naming `replyRank`.
void LogRetrieved(const RasterRequest& request, std::int32_t replyRank,
                  const ServerSettings& settings);
// Called for every raster a job end deletes: the key is taken as it is held.
void LogDeletedRaster(std::int32_t xObjNum, std::string_view keyHash,
                      const ServerSettings& settings);
void LogReadFromGrcs(std::int32_t xObjNum, const std::string& keyHash, std::int32_t jobId,
                     const ServerSettings& settings);
void LogWriteToGrcs(bool written, std::int32_t xObjNum, const std::string& keyHash,
                    const ServerSettings& settings);
enum class PortLine { kConnect, kReconnect, kFailedReconnect };
void LogPort(PortLine line, std::int32_t worker, const ServerSettings& settings);

}  // namespace tessera

#endif  // TESSERA_COMMON_RASTER_LOG_H_
