// A server's live counters: what it holds and has served, kept in a segment
// of its own in /dev/shm ("TesseraStats<pid>", the job's user's alone) that
// TesseraStat reads while the job runs, with no message to the server.
//
// The server only adds to atomics it owns (relaxed: each counter is exact,
// a reader's snapshot of several may be a few events apart). Until
// Publish, and where the segment cannot be made, the counters live in the
// process's own memory and cost the same.
//
// Threads: every counting call may come from any thread (the dispatching
// thread and an LRCS's transfer threads count at once).
#ifndef TESSERA_COMMON_LIVE_COUNTERS_H_
#define TESSERA_COMMON_LIVE_COUNTERS_H_

#include <atomic>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"

namespace tessera {

class SharedSegment;
class SegmentView;

constexpr const char* kLiveCountersPrefix = "TesseraStats";
// The magic names the layout's version. Each version only adds fields at
// the end of the one before, so a reader of this one reads layout 1 too
// (its first kLiveCountersLayout1Size bytes), with the fields it lacks zero.
constexpr char kLiveCountersMagic[16] = "TesseraStats 2";
constexpr char kLiveCountersMagic1[16] = "TesseraStats 1";
constexpr std::size_t kLiveCountersLayout1Size = 19520;

// The client argument of a count that is no client's (a command of the
// controller, a request from any source): any other number is a client's id.
constexpr std::int32_t kNotAClient = INT32_MIN;

// Where a hit's raster came from.
enum class HitTier { kMemory, kLocal, kGlobal };

// One set of counts: a server's, or one of its clients'.
struct LiveCountValues {
  std::atomic<std::uint64_t> acquires;   // ACQUIRE requests
  std::atomic<std::uint64_t> commits;    // COMMIT requests
  std::atomic<std::uint64_t> firsts;     // told to make a raster (the first to ask)
  std::atomic<std::uint64_t> makes;      // rasters made and cached (CREATE)
  std::atomic<std::uint64_t> cancels;    // makers that gave up (ABORT requests)
  std::atomic<std::uint64_t> aborts;     // answered ABORT: render alone
  std::atomic<std::uint64_t> hits[3];    // handed a cached raster, by HitTier
  std::atomic<std::uint64_t> waits;      // answers after being parked
  std::atomic<std::uint64_t> waitNs;     // their time parked, in all
  std::atomic<std::uint64_t> longestWaitNs;
  std::atomic<std::int64_t> parkedNow;   // requests parked at this moment
  // While any is parked: since when some has been, without a break (the
  // first park since none was; LiveClockNs). For a worker, which has one
  // request at a time, that is its parked request's stamp. 0 while none is.
  std::atomic<std::int64_t> parkedSinceNs;
};

// A client of the server: a worker, or an LRCS at a GRCS that serves LRCSs.
struct LiveCountClient {
  std::atomic<std::uint32_t> used;  // 1 once `id` is set
  std::int32_t id;                  // the worker's id (or LRCS number) in its requests
  LiveCountValues counts;
};

enum LiveServerState : std::uint32_t { kLiveStarting = 0, kLiveServing = 1, kLiveEnded = 2 };

constexpr int kLiveClientCapacity = 160;  // 128 workers, 32 LRCSs

struct LiveCountersLayout {
  char magic[16];
  std::uint32_t layoutSize;  // sizeof(LiveCountersLayout): a reader checks it
  std::int32_t pid;
  std::int32_t grcs;         // 1: the GRCS; 0: an LRCS
  std::int32_t lrcsNumber;   // an LRCS's number
  std::int32_t mode;         // -sharedRCmode
  std::int32_t clientsAreLrcs;
  std::int64_t startedNs;    // LiveClockNs
  std::uint64_t budget;      // -maxsharedrastercache where it counts (memory modes), else 0
  char host[64];
  std::atomic<std::uint32_t> state;  // LiveServerState
  std::atomic<std::int32_t> lastJobEnded;
  std::atomic<std::uint64_t> jobsEnded;
  std::atomic<std::uint64_t> rastersHeld;  // rasters cached
  std::atomic<std::uint64_t> bytesHeld;    // bytes of rasters cached or being made (promised)
  std::atomic<std::int64_t> fetchesInFlight;  // from the global directory
  std::atomic<std::uint64_t> fetchesDone;
  std::atomic<std::uint64_t> fetchesFailed;
  std::atomic<std::int64_t> copiesInFlight;   // to the global directory
  std::atomic<std::uint64_t> copiesDone;
  std::atomic<std::uint64_t> copiesFailed;
  std::atomic<std::uint64_t> clientsOverflowed;  // clients past the table: in the totals only
  LiveCountValues total;
  LiveCountClient clients[kLiveClientCapacity];
  // Layout 2 on. The job's run, named by its GRCS: the GRCS's process id
  // and host (the GRCS's own; for an LRCS, those the GRCS's published bell
  // board gives, or 0 and "" when it gave none).
  std::int32_t runPid;
  char runHost[64];
  // The job id of the latest ACQUIRE or COMMIT, once requestJobKnown is 1.
  std::atomic<std::int32_t> requestJob;
  std::atomic<std::uint32_t> requestJobKnown;
};

// What a server says of itself in its segment.
struct LiveServerIdentity {
  bool grcs = false;
  int lrcsNumber = 0;
  int mode = 0;
  bool clientsAreLrcs = false;
  std::uint64_t budget = 0;
  int runPid = 0;  // the job's GRCS (see LiveCountersLayout::runPid)
  std::string runHost;
};

// CLOCK_MONOTONIC in ns, the same for every process of the host: the clock
// of every stamp in the segment.
std::int64_t LiveClockNs();

class LiveCounters {
 public:
  LiveCounters();
  ~LiveCounters();  // removes the segment
  LiveCounters(const LiveCounters&) = delete;
  LiveCounters& operator=(const LiveCounters&) = delete;

  // Counts from now on in the segment TesseraStats<pid>, made afresh
  // (segments of servers that ended without removing theirs go first);
  // what was counted before is not carried over, so a server publishes
  // before it counts. False, with a message, when the segment cannot be
  // made: the server counts on in its own memory.
  bool Publish(const LiveServerIdentity& identity);
  const std::string& segmentName() const { return segmentName_; }

  void Serving();
  void Ended();

  // Counting; `client` is the request's worker id, or kNotAClient.
  void Acquired(std::int32_t client) { Increment(client, &LiveCountValues::acquires); }
  void Committed(std::int32_t client) { Increment(client, &LiveCountValues::commits); }
  void First(std::int32_t client) { Increment(client, &LiveCountValues::firsts); }
  void Made(std::int32_t client) { Increment(client, &LiveCountValues::makes); }
  void Cancelled(std::int32_t client) { Increment(client, &LiveCountValues::cancels); }
  void Aborted(std::int32_t client) { Increment(client, &LiveCountValues::aborts); }
  void Hit(std::int32_t client, HitTier tier);
  // A request parked: returns its stamp, which Unparked takes back.
  std::int64_t Parked(std::int32_t client);
  void Unparked(std::int32_t client, std::int64_t parkedAtNs);
  // An ACQUIRE or COMMIT of job `jobId` arrived.
  void JobRequested(std::int32_t jobId);
  void JobEnded(std::int32_t jobId);
  void Held(std::uint64_t rasters, std::uint64_t bytes);
  void FetchStarted();
  void FetchEnded(bool fetched);
  void CopyStarted();
  void CopyEnded(bool copied);

  // The counts as they stand (tests).
  const LiveCountersLayout& layout() const { return *layout_; }

 private:
  // The client's counts, or null for kNotAClient and for clients past the
  // table.
  LiveCountValues* ClientCounts(std::int32_t client);
  template <typename Count>
  void Add(std::int32_t client, Count count);
  using Counter = std::atomic<std::uint64_t>;
  void Increment(std::int32_t client, Counter LiveCountValues::*counter);

  std::unique_ptr<LiveCountersLayout> own_;  // before Publish
  std::unique_ptr<SharedSegment> segment_;
  std::unique_ptr<SegmentView> view_;
  LiveCountersLayout* layout_;
  std::string segmentName_;
  Mutex slotsMutex_;
  Mutex parkMutex_;  // taken before slotsMutex_
  std::unordered_map<std::int32_t, int> slots_ TS_GUARDED_BY(slotsMutex_);
};

}  // namespace tessera

#endif  // TESSERA_COMMON_LIVE_COUNTERS_H_
