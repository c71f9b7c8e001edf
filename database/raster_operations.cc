// The database operations behind a job's raster requests: ACQUIRE, COMMIT,
// CREATE, ABORT, and an LRCS's traffic with the GRCS.

#include <cstdio>
#include <cstring>

#include "common/raster_log.h"
#include "database/raster_key.h"
#include "database/server_database.h"
#include "messaging/replies.h"
#include "platform/files.h"
#include "storage/raster_files.h"
#include "wire/process_state.h"

namespace tessera {

namespace {

std::unique_ptr<TransferItem> MakeItem(RasterEntry& entry, std::int32_t jobId, std::int32_t markA,
                                       std::int32_t markB, const ClientAddress& client) {
  return std::unique_ptr<TransferItem>(new TransferItem{&entry, jobId, markA, markB, client});
}

}  // namespace

void ServerDatabase::recordJobUse(RasterEntry& entry, std::int32_t jobId, std::int32_t& markA,
                                  std::int32_t& markB) {
  for (RasterJobUse& use : entry.jobUses) {
    if (use.jobId != jobId) continue;
    if (use.jobMarkA == markA && use.jobMarkB == markB) return;
    use.jobMarkA = std::max(use.jobMarkA, markA);
    use.jobMarkB = std::max(use.jobMarkB, markB);
    markA = use.jobMarkA;
    markB = use.jobMarkB;
    return;
  }
  entry.jobUses.push_back(RasterJobUse{jobId, markA, markB});
}

void ServerDatabase::recordJobUseForKey(RasterRequest& request) {
  RasterEntry* entry = rasters.Find(KeyText(request));
  if (entry != nullptr) recordJobUse(*entry, request.jobId, request.jobMarkA, request.jobMarkB);
}

void ServerDatabase::answerClient(RasterRequest& record, const ClientAddress& client,
                                  std::int32_t code) {
  countAnswer(record.requestType, code, LiveCounterId(client), /*fetched=*/false);
  AnswerClient(record, client, code);
}

void ServerDatabase::countAnswer(std::int32_t asked, std::int32_t code, std::int32_t client,
                                 bool fetched) {
  if (asked != ACQUIRE && asked != COMMIT) return;  // a CREATE's answer is its acknowledgement
  switch (code) {
    case FIRSTOCCUR:
      counters.First(client);
      break;
    case CREATE:  // to an ACQUIRE: make it; to a COMMIT: the commitment is taken
      if (asked == ACQUIRE) counters.First(client);
      break;
    case ACQUIRE:
      counters.Hit(client, fetched ? HitTier::kGlobal : HitTier::kMemory);
      break;
    case ACQUIREFROMDISK:
      counters.Hit(client, fetched || grcs ? HitTier::kGlobal : HitTier::kLocal);
      break;
    case RASTERAVAIL:  // a GRCS to a parked LRCS: now in the global directory
      counters.Hit(client, HitTier::kGlobal);
      break;
    case ABORT:
      counters.Aborted(client);
      break;
    default:
      break;
  }
}

void ServerDatabase::countParkedAnswer(const ClientAddress& client, std::int32_t code,
                                       bool fetched) {
  counters.Unparked(LiveCounterId(client), client.parkedAtNs);
  countAnswer(ACQUIRE, code, LiveCounterId(client), fetched);
}

void ServerDatabase::markParked(ClientAddress& client) {
  if (client.parkedAtNs == 0) client.parkedAtNs = counters.Parked(LiveCounterId(client));
}

void ServerDatabase::queueFetch(RasterEntry& entry, const RasterRequest& request,
                                const ClientAddress& client) {
  if (readQueue == nullptr) {
    // Only an LRCS with the global cache can fetch; without one the
    // requester makes the raster for itself rather than wait for ever.
    RasterRequest reply = request;
    answerClient(reply, client, ABORT);
    return;
  }
  ClientAddress parked = client;
  markParked(parked);
  queueRead(MakeItem(entry, request.jobId, request.jobMarkA, request.jobMarkB, parked));
}

void ServerDatabase::queueRead(std::unique_ptr<TransferItem> item) {
  {
    MutexLock lock(&copyMutex);
    ++item->entry->fetchesInFlight;
  }
  counters.FetchStarted();
  readQueue->Put(std::move(item));
}

bool ServerDatabase::handOutFromSharedMemory(RasterEntry& entry) {
  if (!entry.inSharedMemory) return false;
  // Held here through the record alone, the segments look unheld to a
  // worker that locks one alone as it lets go of it; one that then took
  // itself for the last holder removed the name, which goes back before
  // the raster is handed out again. While they are kept open here, nobody
  // can have.
  if (recentHandOuts.KeepLonger(entry.keyHash, entry.sharedSegments.get())) return true;
  entry.sharedSegments->RestoreNames();
  recentHandOuts.Keep(entry.keyHash, entry.sharedSegments);
  return true;
}

bool ServerDatabase::acquireRaster(RasterRequest& request, ClientAddress& client,
                                   RasterState* state, bool* inShm) {
  const std::string key = KeyText(request);
  RasterEntry* entry = rasters.Find(key);
  if (entry == nullptr) {
    rasters.FindOrInsert(std::make_unique<RasterEntry>(key, request.xObjNum, settings));
    activeJobs.insert(request.jobId);
    return false;
  }
  recordJobUse(*entry, request.jobId, request.jobMarkA, request.jobMarkB);
  *state = entry->state;
  if (entry->state == RasterCached && !grcs) {
    *inShm = handOutFromSharedMemory(*entry);
    if (!entry->inSharedMemory && memoryMode()) {
      ClientAddress parked = client;
      parked.waitJobId = request.jobId;
      queueFetch(*entry, request, parked);
    }
  } else if (entry->state == RasterCommitted) {
    client.waitJobId = request.jobId;
    markParked(client);
    entry->waitingClients.push_back(client);
  }
  return true;
}

bool ServerDatabase::commitSharedRaster(RasterRequest& request, ClientAddress& client,
                                        RasterState* state, bool* inShm) {
  RasterEntry* entry = rasters.Find(KeyText(request));
  if (entry == nullptr) {
    std::fprintf(stderr, "\n %s : %d :: Raster key does not exist \n",
                 "ServerDatabase::commitSharedRaster", 155);
    std::fflush(stderr);
    *state = RasterAborted;  // the committer is answered ABORT rather than left waiting
    return false;
  }
  recordJobUse(*entry, request.jobId, request.jobMarkA, request.jobMarkB);
  *state = entry->state;
  if (entry->state == RasterFirstSeen || entry->state == RasterAborted) {
    // An aborted entry may still count its earlier commitment: it is
    // replaced, not added to, so the total stays exact.
    const std::uint64_t others = totalSize - entry->size;
    if (!grcs && memoryMode()) {
      const auto budget = static_cast<std::uint64_t>(settings->maxSharedRasterCache);
      const bool fits = request.rasterSize <= budget && others <= budget - request.rasterSize;
      if (!fits && !budgetFullReported) {
        budgetFullReported = true;
        std::fprintf(stderr,
                     "Tessera: LRCS %d: the shared-memory budget (-maxsharedrastercache %llu bytes) "
                     "is full: a raster that does not fit is not cached, and its workers render it "
                     "alone (said once)\n",
                     lrcsNumber, static_cast<unsigned long long>(budget));
        std::fflush(stderr);
      }
      if (!fits) {
        *state = RasterAborted;
        entry->state = RasterAborted;
        return false;
      }
    }
    totalSize = others + request.rasterSize;
    entry->size = request.rasterSize;
    entry->state = RasterCommitted;
    // A GRCS that serves LRCSs sees LRCS numbers here, not workers: a
    // worker's crash never touches them (abortCommitsOf), a lost LRCS's
    // does (abortCommitsOfLrcs).
    entry->committerRank = request.workerRank;
    return true;
  }
  if (entry->state == RasterCached && !grcs) {
    *inShm = handOutFromSharedMemory(*entry);
    if (!entry->inSharedMemory && memoryMode()) {
      ClientAddress committer = client;
      committer.waitJobId = request.jobId;
      queueFetch(*entry, request, committer);
    }
  }
  return false;
}

CacheOutcome ServerDatabase::cacheRaster(const RasterRequest& request, const ClientAddress& client) {
  const std::string key = KeyText(request);
  RasterEntry* entry = rasters.Find(key);
  if (entry == nullptr) {
    if (servesLrcs() && activeJobs.count(request.jobId) == 0 && settings->deleteOnEnd) {
      // An LRCS copied the raster's files after its job had ended here.
      auto late = std::make_unique<RasterEntry>(key, request.xObjNum, settings);
      late->onDisk = true;
      LogDeletedCopiedRaster(request.xObjNum, key, *settings);
      destroyRaster(std::move(late));
      return CacheOutcome::kNotFound;
    }
    std::fprintf(stderr, "\n **** Check and fix the problem for XObjNum: %d \tKeyHash = %s \n",
                 request.xObjNum, key.c_str());
    std::fflush(stderr);
    return CacheOutcome::kNotFound;
  }

  if (!grcs && memoryMode()) {
    // A second CREATE keeps the segments already held: releasing them first
    // could remove them for good once their maker has let go.
    RasterSegmentSet opened;
    if (!entry->inSharedMemory) {
      try {
        opened = entry->OpenSharedSegments();
      } catch (const SharedMemoryError& e) {
        std::fprintf(stderr,
                     "Tessera: the shared memory of raster %s cannot be opened (%s: %s, error "
                     "%d); the raster is aborted\n",
                     key.c_str(), e.segmentName().c_str(), e.what(), e.code());
        std::fflush(stderr);
        entry->state = RasterAborted;
        releaseWaitingClients(*entry, request);
        announceAbort(*entry, request);
        return CacheOutcome::kSegmentsMissing;
      }
    }
    // Its maker lets go once answered, maybe by locking each segment alone
    // and removing its name: the readers answered with it must find them.
    // The descriptors just opened are the ones kept.
    recentHandOuts.Keep(entry->keyHash, entry->sharedSegments, std::move(opened));
  } else if (diskMode() || grcs) {
    entry->onDisk = true;
  }
  entry->state = RasterCached;
  ++rasterCount;
  releaseWaitingClients(*entry, request);

  if (!grcs && globalMode() && !entry->inGlobalCache) {
    // The copy to the global directory announces the outcome from now on.
    // A second CREATE of the raster copies nothing: the first copy's files
    // are there or on their way, and a second would only fail on them.
    entry->commitForwarded = false;
    entry->inGlobalCache = true;
    {
      MutexLock lock(&copyMutex);
      ++entry->copiesInFlight;
    }
    ClientAddress creator = client;
    counters.CopyStarted();
    writeQueue->Put(MakeItem(*entry, request.jobId, request.jobMarkA, request.jobMarkB, creator));
  }
  return CacheOutcome::kCached;
}

int ServerDatabase::abortCommittedBy(std::int32_t committer, const RasterRequest& request) {
  int aborted = 0;
  // The walk calls it under the lock this function holds.
  rasters.Visit([&](const std::string&, RasterEntry* entry) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (entry->state != RasterCommitted || entry->committerRank != committer) return;
    RasterRequest reply = request;
    entry->keyHash.copy(reply.keyHash, kKeyHashSize - 1);
    reply.keyHash[entry->keyHash.size()] = '\0';
    reply.xObjNum = entry->xObjNum;
    entry->state = RasterAborted;
    entry->committerRank = -1;
    releaseWaitingClients(*entry, reply);
    announceAbort(*entry, reply);
    if (!grcs && memoryMode()) {
      // What the dead worker had made of it, nobody holds now.
      for (RasterSegmentSet::Slot slot :
           {RasterSegmentSet::kRaster, RasterSegmentSet::kMpa, RasterSegmentSet::kMetadata}) {
        SharedSegment::Reclaim(SegmentName(entry->keyHash, slot));
      }
    } else {
      // Files it was still writing (a lost LRCS: copying into the global
      // directory), and what it had linked of them: a raster file without
      // its MPA file would fail every later fetch of the key. Nothing under
      // the names of a raster not yet made is whole.
      const std::string directory = OwnRasterDirectory(*settings, grcs);
      RemoveUnfinishedRasterFiles(directory, entry->keyHash);
      if (!directory.empty()) {
        DeleteFileAt(RasterFileName(directory, entry->keyHash));
        DeleteFileAt(MpaFileName(directory, entry->keyHash));
      }
    }
    ++aborted;
  });
  return aborted;
}

int ServerDatabase::abortCommitsOf(std::int32_t workerRank, const RasterRequest& request) {
  if (servesLrcs() || workerRank < 0) return 0;
  const int aborted = abortCommittedBy(workerRank, request);
  // The record of the segments it had made, and a raster it was still
  // putting in shared memory when it died (which its record holds too).
  if (!grcs && memoryMode()) {
    SharedSegment::ReclaimWhatTheDeadLeft();
  }
  return aborted;
}

int ServerDatabase::abortCommitsOfLrcs(std::int32_t lrcsNumber, const RasterRequest& request) {
  if (!servesLrcs() || lrcsNumber < 0) return 0;
  return abortCommittedBy(lrcsNumber, request);
}

int ServerDatabase::abandonGlobalWaits(const RasterRequest& request) {
  if (grcs) return 0;
  int abandoned = 0;
  rasters.Visit([&](const std::string&, RasterEntry* entry) TS_NO_THREAD_SAFETY_ANALYSIS {
    // Committed with no maker here: another host's worker makes it, and
    // only the GRCS would have said when it was there.
    if (entry->state != RasterCommitted || entry->committerRank >= 0) return;
    RasterRequest reply = request;
    entry->keyHash.copy(reply.keyHash, kKeyHashSize - 1);
    reply.keyHash[entry->keyHash.size()] = '\0';
    reply.xObjNum = entry->xObjNum;
    entry->state = RasterAborted;
    releaseWaitingClients(*entry, reply);
    entry->state = RasterFirstSeen;
    ++abandoned;
  });
  return abandoned;
}

bool ServerDatabase::abortRaster(const RasterRequest& request) {
  RasterEntry* entry = rasters.Find(KeyText(request));
  if (entry == nullptr) return false;
  entry->state = RasterAborted;
  releaseWaitingClients(*entry, request);
  announceAbort(*entry, request);
  return true;
}

void ServerDatabase::announceAbort(RasterEntry& entry, const RasterRequest& request) {
  if (!entry.commitForwarded) return;
  // The GRCS holds the raster committed on this LRCS's word, and other
  // LRCSs' workers may wait for it there.
  entry.commitForwarded = false;
  LRCSCacheRasterAtGRCS(entry.keyHash, *settings, ABORT, request.jobId, entry.xObjNum,
                        request.jobMarkA, request.jobMarkB);
}

std::int32_t ServerDatabase::releaseCode(const RasterEntry& entry, std::int32_t requestCode) const {
  if (entry.state == RasterAborted) return ABORT;
  if (servesLrcs()) return RASTERAVAIL;
  if (entry.inSharedMemory) return ACQUIRE;
  if (entry.onDisk) return ACQUIREFROMDISK;
  return requestCode;
}

void ServerDatabase::releaseWaitingClients(RasterEntry& entry, RasterRequest reply) {
  std::list<ClientAddress> parked;
  parked.swap(entry.waitingClients);
  answerParked(parked, reply, releaseCode(entry, reply.requestType), entry.keyHash);
}

void ServerDatabase::answerParked(const std::list<ClientAddress>& parked, RasterRequest reply,
                                  std::int32_t code, const std::string& keyHash, bool fetched) {
  for (const ClientAddress& client : parked) {
    countParkedAnswer(client, code, fetched);
    reply.requestType = code;  // the send may have rewritten it for the last client
    reply.workerRank = client.clientWorkerRank;
    reply.jobId = client.waitJobId;
    // A parked LRCS listens for the GRCS only on the notice tag.
    SendRasterToClient(reply, client, servesLrcs());
    LogWaiting(reply.jobId, reply.workerRank, reply.xObjNum, keyHash, *settings);
  }
}

void ServerDatabase::sendCachedRaster(RasterRequest reply, const ClientAddress& client,
                                      bool inShm) {
  if (!grcs && inShm) {
    answerClient(reply, client, ACQUIRE);
  } else if (grcs || !memoryMode()) {
    answerClient(reply, client, ACQUIREFROMDISK);
  }
  // An LRCS in memory mode without the raster in shared memory answers once
  // the queued fetch has brought it in.
  LogRetrieved(reply, client.replyRank, *settings);
}

void ServerDatabase::abortForwarded(std::int32_t asked, RasterRequest& reply,
                                    const ClientAddress& client) {
  countAnswer(asked, ABORT, LiveCounterId(client), false);
  AnswerClient(reply, client, ABORT);
}

void ServerDatabase::forwardToGRCS(RasterRequest reply, ClientAddress& client, bool* waits) {
  const std::int32_t asked = reply.requestType;
  LRCSGetRasterFromGRCS(reply, *settings);
  *waits = false;
  const std::string key = KeyText(reply);
  RasterEntry* entry = rasters.Find(key);
  if (asked == COMMIT && entry != nullptr) {
    if (reply.requestType == CREATE) {
      entry->commitForwarded = !grcsLost;
    } else {
      entry->committerRank = -1;  // somebody else makes it, or nobody
    }
    if (reply.requestType == ABORT) {
      // This LRCS had accepted the commitment: whoever waits here for it
      // is told as well.
      entry->state = RasterAborted;
      releaseWaitingClients(*entry, reply);
    }
  }
  switch (reply.requestType) {
    case CREATE:
    case FIRSTOCCUR:
    case ABORT:
      countAnswer(asked, reply.requestType, LiveCounterId(client), false);
      SendRasterToClient(reply, client);
      break;
    case ACQUIREFROMDISK: {
      ClientAddress requester = client;
      requester.waitJobId = reply.jobId;
      *waits = getRasterFromGRCS(key, reply.jobId, reply.jobMarkA, reply.jobMarkB,
                                 /*notice=*/false, requester);
      if (!*waits) abortForwarded(asked, reply, client);
      break;
    }
    case CREATINGATGRCS:
      client.waitJobId = reply.jobId;
      *waits = putWorkerIntoRasterQueue(key, client, RasterCommitted);
      if (!*waits) abortForwarded(asked, reply, client);
      break;
    default:
      std::fprintf(stderr, "Tessera: the GRCS answered %d for raster %s; the request is aborted\n",
                   reply.requestType, key.c_str());
      std::fflush(stderr);
      abortForwarded(asked, reply, client);
      break;
  }
}

bool ServerDatabase::getRasterFromGRCS(const std::string& keyHash, std::int32_t jobId,
                                       std::int32_t markA, std::int32_t markB, bool notice,
                                       const ClientAddress& client) {
  RasterEntry* entry = rasters.Find(keyHash);
  if (readQueue == nullptr) return false;  // no global cache to fetch from
  if (entry == nullptr) {
    std::fputs("Failed to find raster entry in getRasterFromGRCS\n", stderr);
    std::fflush(stderr);
    return false;
  }
  if (!notice) {
    ClientAddress parked = client;
    markParked(parked);
    queueRead(MakeItem(*entry, jobId, markA, markB, parked));
  } else if (!entry->waitingClients.empty()) {
    const ClientAddress first = entry->waitingClients.front();
    entry->waitingClients.pop_front();
    queueRead(MakeItem(*entry, jobId, markA, markB, first));
  }
  return true;
}

bool ServerDatabase::putWorkerIntoRasterQueue(const std::string& keyHash,
                                              const ClientAddress& client, RasterState state) {
  RasterEntry* entry = rasters.Find(keyHash);
  if (entry == nullptr) {
    std::fputs("Failed to find raster entry in putWorkerIntoRasterQueue\n", stderr);
    std::fflush(stderr);
    return false;
  }
  ClientAddress parked = client;
  markParked(parked);
  entry->waitingClients.push_back(parked);
  entry->state = state;
  return true;
}

}  // namespace tessera
