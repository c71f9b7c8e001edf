// The records that travel between the servers, the workers and the job's
// controller, and their tags: plain data, the same with or without MPI.
//
// Every layout is native little-endian with no padding and is pinned below by
// compile-time checks; a worker or controller built against this header speaks
// the server's protocol byte for byte. This header depends on nothing else of
// the server; wire/wire_records.h adds the records' MPI datatypes.
#ifndef TESSERA_WIRE_RECORDS_H_
#define TESSERA_WIRE_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessera {

// Request codes, also used as reply and notice codes.
enum RequestType : std::int32_t {
  CREATE = 0,
  ACQUIRE = 1,
  ACQUIREFROMDISK = 2,
  FIRSTOCCUR = 3,
  COMMIT = 4,
  RASTERAVAIL = 5,
  CREATINGATGRCS = 6,
  ABORT = 7,
  JOBEND = 8,
  WORKERCRASHED = 9,
  SHUTDOWN = 10,
};
constexpr int kRequestTypeCount = 11;
// Never on the wire: what a server's listener queues when the controller
// reports a server lost (kCommandServerLost), with the server's number in
// workerRank.
constexpr std::int32_t SERVERLOST = 11;

// "CREATE" ... "SHUTDOWN", indexed by code.
extern const char* const kRequestTypeNames[kRequestTypeCount];

// Bytes of RasterRequest::keyHash; a key holds at most kKeyHashSize - 1
// characters and its NUL.
constexpr std::size_t kKeyHashSize = 36;

// The request and reply record of every request channel (tags 22, 23, 24).
struct RasterRequest {
  char keyHash[kKeyHashSize];
  std::int32_t requestType;
  std::int32_t jobId;
  std::int32_t surface;
  std::int32_t xObjNum;
  std::int32_t workerRank;
  std::uint64_t rasterSize;
  std::int32_t jobMarkA;
  std::int32_t jobMarkB;
};

// The key text of a record: its keyHash up to the NUL, never past the field.
std::string KeyText(const RasterRequest& record);

// Controller to server on tag 21.
struct ControlMessage {
  char shortText[100];
  char longText[512];
  std::int32_t jobId;
  std::int32_t spare;
  std::int32_t command;  // one of the ControlCommand values
};

enum ControlCommand : std::int32_t {
  kCommandJobEnd = 1,
  kCommandShutdown = 2,
  kCommandWorkerCrashed = 3,  // followed by the worker's number on tag 25
  // A server died or stopped answering; followed on tag 25 by its number:
  // to the GRCS an LRCS's (its rasters' makers are gone), to an LRCS 0 (the
  // GRCS is gone: the LRCS serves its host alone from then on).
  kCommandServerLost = 4,
};

// Main thread to its own listener on MPI_COMM_SELF, tag 35.
struct WorkerReconnectNotice {
  std::int32_t workerRank;
  std::int32_t skipRearm;
};
// skipRearm of a notice that an LRCS was respawned: workerRank is its
// number, and the GRCS's listener listens to its new intercommunicator.
constexpr std::int32_t kRearmLrcs = 2;

// LRCS to its controller on tag 12.
struct AliveMessage {
  std::int32_t reservedA;    // -1
  std::int32_t reservedB;    // -1
  std::int32_t messageCode;  // 18
};

static_assert(sizeof(RasterRequest) == 72, "RasterRequest is 72 bytes on the wire");
static_assert(offsetof(RasterRequest, keyHash) == 0, "wire layout");
static_assert(offsetof(RasterRequest, requestType) == 36, "wire layout");
static_assert(offsetof(RasterRequest, jobId) == 40, "wire layout");
static_assert(offsetof(RasterRequest, surface) == 44, "wire layout");
static_assert(offsetof(RasterRequest, xObjNum) == 48, "wire layout");
static_assert(offsetof(RasterRequest, workerRank) == 52, "wire layout");
static_assert(offsetof(RasterRequest, rasterSize) == 56, "wire layout");
static_assert(offsetof(RasterRequest, jobMarkA) == 64, "wire layout");
static_assert(offsetof(RasterRequest, jobMarkB) == 68, "wire layout");
static_assert(sizeof(ControlMessage) == 624, "ControlMessage is 624 bytes on the wire");
static_assert(offsetof(ControlMessage, longText) == 100, "wire layout");
static_assert(offsetof(ControlMessage, jobId) == 612, "wire layout");
static_assert(offsetof(ControlMessage, spare) == 616, "wire layout");
static_assert(offsetof(ControlMessage, command) == 620, "wire layout");
static_assert(sizeof(WorkerReconnectNotice) == 8, "wire layout");
static_assert(offsetof(WorkerReconnectNotice, skipRearm) == 4, "wire layout");
static_assert(sizeof(AliveMessage) == 12, "wire layout");
static_assert(offsetof(AliveMessage, messageCode) == 8, "wire layout");

// Every tag the server uses.
constexpr int TAG_LRCS_HOST = 11;
constexpr int TAG_ALIVE = 12;
constexpr int TAG_CONTROL = 21;
constexpr int TAG_REQUEST = 22;
constexpr int TAG_ANY_SOURCE_REQUEST = 23;
constexpr int TAG_GRCS_NOTICE = 24;
constexpr int TAG_CRASHED_RANK = 25;
constexpr int TAG_LRCS_PARAMS = 26;
constexpr int TAG_WORKER_IDS = 29;
constexpr int TAG_STARTUP = 32;
constexpr int TAG_REARM = 35;
// GRCS to controller, right after its host name: the worker limit it reads
// the worker configuration file with (one MPI_INT). Both sides must make the
// same spawns, so a controller reading the same file uses this limit, not
// its own host's. A controller that never receives it loses nothing.
constexpr int TAG_WORKER_LIMIT = 36;
// GRCS to controller, right after the worker limit: its own -GRCSdir, as
// kGrcsStartupTextChars characters (zero-filled; all zero when it has none).
// In mode 4 the workers store rasters there: a controller learns it here
// instead of guessing. A controller that never receives it loses nothing.
constexpr int TAG_GRCS_DIRECTORY = 37;

// Sizes of the start-up messages (MPI_CHAR counts).
constexpr int kLrcsHostNameChars = 100;
constexpr int kGrcsStartupTextChars = 260;
constexpr int kLrcsParamsChars = 16;

}  // namespace tessera

#endif  // TESSERA_WIRE_RECORDS_H_
