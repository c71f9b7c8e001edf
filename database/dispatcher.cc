#include "database/dispatcher.h"

#include <cstdio>
#include <string>

#include "common/raster_log.h"
#include "database/raster_key.h"
#include "messaging/replies.h"
#include "storage/raster_files.h"
#include "wire/mpi_comm_handle.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

struct Role {
  bool grcs;
  bool memory;
  bool global;
  bool servesLrcs;  // a GRCS whose clients are LRCSs
  // Rasters are deleted at job end and shutdown.
  bool deletes;
  // The directory of the server's own database file.
  std::string ownDir;
};

Role RoleOf(const ServerDatabase& database, const ServerSettings& settings) {
  Role r;
  r.grcs = database.grcs;
  r.memory = (settings.sharedRCMode & kMemoryBit) != 0;
  r.global = (settings.sharedRCMode & kGlobalBit) != 0;
  r.servesLrcs = r.grcs && (settings.sharedRCMode & (kMemoryBit | kDiskBit)) != 0;
  r.deletes = r.grcs ? settings.deleteOnEnd : (r.global || settings.deleteOnEnd);
  r.ownDir = r.grcs ? settings.grcsDir : settings.lrcsDir;
  return r;
}

void Acquire(RasterRequest& request, ClientAddress& client, ServerDatabase& db, const Role& role)
    TS_REQUIRES(db.mutex) {
  RasterState state = RasterFirstSeen;
  bool inShm = false;
  const bool known = db.acquireRaster(request, client, &state, &inShm);
  const bool forwards = !role.grcs && role.global;
  if (!known) {
    if (forwards) {
      bool waits = false;
      db.forwardToGRCS(request, client, &waits);
      if (waits) db.recordJobUseForKey(request);
    } else {
      db.answerClient(request, client, FIRSTOCCUR);
    }
    return;
  }
  switch (state) {
    case RasterCached:
      db.sendCachedRaster(request, client, inShm);
      break;
    case RasterFirstSeen:
      if (forwards) {
        bool waits = false;
        db.forwardToGRCS(request, client, &waits);
      } else {
        db.answerClient(request, client, CREATE);
      }
      break;
    case RasterCommitted:
      // acquireRaster has parked the requester.
      if (role.servesLrcs) db.answerClient(request, client, CREATINGATGRCS);
      break;
    case RasterAborted:
      db.answerClient(request, client, ABORT);
      break;
  }
}

void Commit(RasterRequest& request, ClientAddress& client, ServerDatabase& db, const Role& role)
    TS_REQUIRES(db.mutex) {
  RasterState state = RasterFirstSeen;
  bool inShm = false;
  if (db.commitSharedRaster(request, client, &state, &inShm)) {
    if (!role.grcs && role.global) {
      bool waits = false;
      db.forwardToGRCS(request, client, &waits);
    } else {
      db.answerClient(request, client, CREATE);
    }
    return;
  }
  switch (state) {
    case RasterCommitted: {
      if (role.servesLrcs) db.answerClient(request, client, CREATINGATGRCS);
      client.waitJobId = request.jobId;
      std::string key;
      KeyOfRequest(request, &key);
      db.putWorkerIntoRasterQueue(key, client, RasterCommitted);
      break;
    }
    case RasterCached:
      db.sendCachedRaster(request, client, inShm);
      break;
    case RasterFirstSeen:
    case RasterAborted:
      db.answerClient(request, client, ABORT);
      break;
  }
}

const char* RequestName(std::uint32_t code) {
  return code < kRequestTypeCount ? kRequestTypeNames[code] : "SERVERLOST";
}

// Job end, crash and shutdown come from the controller's commands, and a
// raster's availability from the GRCS; the same codes from anybody else
// (a worker's malformed request) would end the service or block it.
bool FromRightSender(std::uint32_t code, const ClientAddress& client, const Role& role) {
  if (code == JOBEND || code == WORKERCRASHED || code == SHUTDOWN || code == SERVERLOST) {
    return client.channel == kControlChannel;
  }
  if (code == RASTERAVAIL && !role.grcs) {
    return role.global && client.channel == kRequestChannel && CommOf(client.replyComm) == parentComm;
  }
  return true;
}

// The request, once its sender and key are known good.
bool DispatchKnownRequest(std::uint32_t code, const std::string& key, RasterRequest& request,
                          ClientAddress& client, ServerDatabase& database,
                          const ServerSettings& settings, const Role& role,
                          const RecoverWorkerFunction& recoverWorker,
                          const RecoverWorkerFunction& recoverLrcs) TS_REQUIRES(database.mutex) {
  LiveCounters& counters = database.counters;
  switch (code) {
    case CREATE: {
      const CacheOutcome outcome = database.cacheRaster(request, client);
      if (outcome == CacheOutcome::kCached) {
        LogRequest(RequestLine::kCached, request, settings);
        counters.Made(LiveCounterId(client));
      }
      if (!role.grcs && role.memory) {
        database.answerClient(request, client, outcome == CacheOutcome::kSegmentsMissing ? ABORT : ACQUIRE);
      }
      break;
    }
    case ACQUIRE:
      counters.Acquired(LiveCounterId(client));
      counters.JobRequested(request.jobId);
      Acquire(request, client, database, role);
      break;
    case COMMIT:
      counters.Committed(LiveCounterId(client));
      counters.JobRequested(request.jobId);
      Commit(request, client, database, role);
      break;
    case RASTERAVAIL:
      if (!role.grcs) {
        request.workerRank = -1;
        LogRequest(RequestLine::kGetRasterFromGrcs, request, settings);
        database.getRasterFromGRCS(key, request.jobId, request.jobMarkA, request.jobMarkB,
                                   /*notice=*/true, client);
      }
      break;
    case ABORT:
      if (database.abortRaster(request)) {
        LogRequest(RequestLine::kCancel, request, settings);
        counters.Cancelled(LiveCounterId(client));
      }
      break;
    case JOBEND:
      if (role.deletes) {
        LogEndOfJob(request.jobId, database.totalSize, database.rasterCount, settings);
        database.deleteRasters(request.jobId, role.ownDir);
        LogDeletedRastersForJob(request.jobId, settings);
      }
      if (!role.grcs) LogTotalSize(database.totalSize, database.rasterCount, settings);
      counters.JobEnded(request.jobId);
      break;
    case WORKERCRASHED: {
      const int aborted = database.abortCommitsOf(request.workerRank, request);
      if (aborted > 0) {
        std::fprintf(stderr, "Tessera: worker %d crashed before making %d raster(s); they are aborted\n",
                     request.workerRank, aborted);
        std::fflush(stderr);
      }
      recoverWorker(settings, request.workerRank);
      break;
    }
    case SERVERLOST:
      if (role.grcs) {
        // workerRank: the LRCS's server line; the number its requests
        // carried, which its commitments go by, in the client's record.
        if (client.clientWorkerRank >= 0) {
          const int aborted = database.abortCommitsOfLrcs(client.clientWorkerRank, request);
          std::fprintf(stderr, "Tessera: LRCS %d is lost; %d raster(s) it had promised are aborted\n",
                       client.clientWorkerRank, aborted);
        } else {
          std::fprintf(stderr, "Tessera: the LRCS of server line %d is lost before it asked anything\n",
                       request.workerRank);
        }
        std::fflush(stderr);
        if (recoverLrcs) recoverLrcs(settings, request.workerRank);
      } else {
        const int abandoned = database.abandonGlobalWaits(request);
        std::fprintf(stderr,
                     "Tessera: LRCS %d: the GRCS is lost; this server serves its host alone from now on "
                     "(%d raster(s) awaited from other hosts are answered ABORT)\n",
                     lrcsNumber, abandoned);
      }
      std::fflush(stderr);
      break;
    case SHUTDOWN:
      if (role.deletes) {
        database.deleteAllRasters(role.ownDir);
      } else {
        database.writeDatabaseFile(role.ownDir);
      }
      LogTotalRasterSizeOnServer(database.totalSize, settings);
      return false;
    default:  // ACQUIREFROMDISK, FIRSTOCCUR and CREATINGATGRCS are no requests
      break;
  }
  return true;
}

}  // namespace

bool dispatchRequest(RasterRequest& request, ClientAddress& client, ServerDatabase& database,
                     const ServerSettings& settings, const RecoverWorkerFunction& recoverWorker,
                     const RecoverWorkerFunction& recoverLrcs) {
  const auto code = static_cast<std::uint32_t>(request.requestType);
  if (code > SHUTDOWN && code != SERVERLOST) return true;

  // What a worker sent before its crash was reported and handled later:
  // its commitments are aborted, and nothing may be committed, made or
  // parked for it again.
  if (client.channel == kRequestChannel && IsRetiredConnection(CommOf(client.replyComm))) {
    std::fprintf(stderr, "Tessera: %s from crashed worker %d ignored\n", RequestName(code),
                 client.clientWorkerRank);
    std::fflush(stderr);
    return true;
  }

  MutexLock lock(&database.mutex);
  const Role role = RoleOf(database, settings);
  if (!FromRightSender(code, client, role)) {
    std::fprintf(stderr, "Tessera: %s from worker %d ignored: only the %s sends it\n",
                 RequestName(code), client.clientWorkerRank,
                 code == RASTERAVAIL ? "GRCS" : "controller");
    std::fflush(stderr);
    return true;
  }
  std::string key;
  const bool keyed = code == CREATE || code == ACQUIRE || code == COMMIT || code == RASTERAVAIL ||
                     code == ABORT;
  if (keyed && !(code == RASTERAVAIL && role.grcs) && !KeyOfRequest(request, &key)) {
    ReportInvalidKey(request);
    // Whoever waits for an answer gets one: ACQUIRE and COMMIT always, CREATE
    // where the LRCS answers it (shared memory).
    if (code == ACQUIRE || code == COMMIT || (code == CREATE && !role.grcs && role.memory)) {
      database.answerClient(request, client, ABORT);
    }
    return true;
  }

  const bool goesOn = DispatchKnownRequest(code, key, request, client, database, settings, role,
                                           recoverWorker, recoverLrcs);
  database.counters.Held(database.rasterCount, database.totalSize);
  return goesOn;
}

}  // namespace tessera
