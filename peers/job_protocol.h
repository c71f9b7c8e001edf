// What the reference controller and the reference worker tell each other.
// The server is not part of this: it is the job's own business, carried on
// the worker's parent intercommunicator (the controller is its rank 0).
#ifndef TESSERA_PEERS_JOB_PROTOCOL_H_
#define TESSERA_PEERS_JOB_PROTOCOL_H_

#include <cstddef>
#include <cstdint>

namespace tessera::job {

// Controller to worker, once, right after the spawns.
constexpr int TAG_ASSIGNMENT = 41;
// Worker to controller, one per job and worker.
constexpr int TAG_REPORT = 40;
// Worker to controller after a report: the keys it made in that job,
// separated by '\n' (MPI_CHAR, any length).
constexpr int TAG_MADE_KEYS = 42;
// Worker to controller after each page of a job: {job, page} as two MPI_INT.
// The controller counts them for its progress line.
constexpr int TAG_PAGE_DONE = 48;

// Worker to controller, once connected to its server: where it runs.
constexpr int TAG_HELLO = 47;
struct Hello {
  std::int32_t pid;
  char host[100];  // the host name, cut at its first '.'
};

// Controller to worker, once every server has started: the number of jobs
// to run (one MPI_INT; 0 when the job's start failed). The workers begin
// together.
constexpr int TAG_START = 46;
// Controller to worker, after SHUTDOWN (no data): the servers are ending, so
// the worker may disconnect now rather than wait inside the disconnect.
constexpr int TAG_RUN_OVER = 44;
// Controller to worker: the worker's server died or stopped answering. The
// worker stops waiting for it and renders alone from then on. One MPI_INT:
// which start of the server was lost (0 the first, 1 the one started in
// its place, ...), so that a late word never touches its successor.
constexpr int TAG_SERVER_LOST = 49;
// Controller to worker: a new LRCS runs in the lost one's place (one
// MPI_INT, its start's number); the worker connects to it as at its own
// start, and is served from the cache again.
constexpr int TAG_SERVER_BACK = 50;
// Worker to controller: its process id (MPI_INT), sent when it reached the
// point at which it was told to crash; it then waits to be killed.
constexpr int TAG_CRASH_POINT = 43;

struct Assignment {
  std::int32_t workerId;     // this worker's number: its slot at the GRCS, its id at its LRCS
  std::int32_t position;     // its place among the worker lines, 0 first
  std::int32_t workerCount;  // all workers of the job; pages are dealt round them by position
  std::int32_t lrcsNumber;   // 0: talk to the GRCS directly (mode 4)
  std::int32_t grcsRank;     // the GRCS's rank in the parent's remote group
  std::int32_t sharedRCMode;
  std::int32_t pages;
  std::int32_t objectsPerPage;
  std::int32_t distinctObjects;
  std::int32_t seed;
  std::int32_t renderMicros;  // time one raster takes to render
  std::int32_t firstJob;      // a restarted worker goes on with the job it died in
  std::int32_t firstJobId;    // the id job 1 has on the wire; job n's is firstJobId + n - 1
  // 0, or: after this many requests, at the next raster it committed to
  // make, stop before making it and ask to be killed.
  std::int32_t crashAfterRequests;
  char lrcsHost[100];    // the LRCS's host name, for the service name
  char localDir[260];    // the LRCS's cache directory, with its trailing '/'
  char globalDir[260];   // the GRCS's cache directory, with its trailing '/'
};

struct Report {
  std::int64_t workerId;
  std::int64_t jobId;
  std::int64_t objects;         // objects the worker placed on its pages
  std::int64_t made;            // rasters it made for the cache
  std::int64_t fromMemory;      // rasters it read from shared memory
  std::int64_t fromDisk;        // rasters it read from a cache directory
  std::int64_t aborted;         // objects it rendered for itself after ABORT
  std::int64_t remade;          // of those made: told ABORT first (their maker had failed)
  std::int64_t verifyFailures;  // rasters whose bytes were wrong
  std::int64_t waitMicros;      // time spent waiting for the server's answers
  std::int64_t slowestMicros;   // the longest wait for one answer
  // Of the objects rendered alone (aborted): those whose commitment the
  // server refused, and those whose raster the worker could not store; the
  // rest had no server to ask. Each is its raster made outside the cache.
  std::int64_t refused;
  std::int64_t unstored;
  std::int64_t storeError;      // the error of the last failed store (errno), or 0
  // Where the worker's time went besides waiting (microseconds), and the
  // bytes of the rasters it made and read. A worker may send the report
  // without these (the words before them only): they count as 0.
  std::int64_t renderMicros;    // making rasters' bytes (made, or rendered alone)
  std::int64_t storeMicros;     // storing made rasters in shared memory or files
  std::int64_t readMicros;      // reading rasters handed out
  std::int64_t verifyMicros;    // checking every byte of those read
  std::int64_t bytesMade;
  std::int64_t bytesRead;
};
// The words every worker sends, up to storeError; the reference worker
// sends the whole record (kReportWordsWithTimes), and a controller takes
// either.
constexpr int kReportWords = 14;
constexpr int kReportWordsWithTimes = sizeof(Report) / sizeof(std::int64_t);
static_assert(offsetof(Report, renderMicros) == kReportWords * sizeof(std::int64_t), "report layout");

}  // namespace tessera::job

#endif  // TESSERA_PEERS_JOB_PROTOCOL_H_
