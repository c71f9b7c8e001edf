// A stream of request records through the dispatcher, with a real database
// in one process under real MPI. Replies come back to this process on
// MPI_COMM_SELF and are drained after every record; in the LRCS role the
// "GRCS" is this process too, on a communicator of its own, and its answer
// to a forwarded request is posted before each record.
//
// Input: one byte that sets the server, then steps of one control byte and
// one 72-byte RasterRequest each.
//   server byte   bit 0: LRCS (else GRCS); bits 1-3: mode 1 + n % 7;
//                 bit 4: keys as they come (else one of eight keys of this
//                 process); bit 5: -noDel
//   control byte  bits 0-1: who sent it (0, 1 a worker; 2 the GRCS to an
//                 LRCS, an LRCS on the any-source channel to the GRCS; 3 the
//                 controller); bits 2-4: the GRCS's answer code; bit 5: the
//                 worker made the raster's segments before sending it, with
//                 lengths in their metadata taken from rasterSize
// The controller's JOBEND and SHUTDOWN are left out in an LRCS with the
// global cache, whose transfer threads the fuzzer does not run (a job end
// would wait for them); after either, the database is made anew.
#include <mpi.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/dispatcher.h"
#include "database/server_database.h"
#include "fuzz/fuzz_support.h"
#include "platform/shared_memory.h"
#include "storage/raster_segments.h"
#include "wire/mpi_comm_handle.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera {
namespace {

constexpr std::size_t kStep = 1 + sizeof(RasterRequest);
constexpr int kKeyCount = 8;

MPI_Comm grcsComm = MPI_COMM_NULL;

std::string KeyPrefix() {
  static const std::string prefix = "TesseraFuzz" + std::to_string(getpid()) + "k";
  return prefix;
}

void Drain(MPI_Comm comm) {
  for (;;) {
    int flag = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, &status);
    if (!flag) return;
    RasterRequest r;
    MPI_Recv(&r, 1, requestDatatype, status.MPI_SOURCE, status.MPI_TAG, comm, MPI_STATUS_IGNORE);
  }
}

ClientAddress Client(std::int32_t channel, MPI_Comm comm, std::int32_t workerRank) {
  ClientAddress c;
  c.channel = channel;
  c.replyComm = HandleOf(comm);
  c.replyRank = 0;
  c.clientWorkerRank = channel == kRequestChannel ? workerRank : -1;
  return c;
}

bool AnySegmentLeft() {
  for (int k = 0; k < kKeyCount; ++k) {
    for (int slot = 0; slot < 3; ++slot) {
      const auto s = static_cast<RasterSegmentSet::Slot>(slot);
      if (SharedSegment::Exists(SegmentName(KeyPrefix() + std::to_string(k), s))) return true;
    }
  }
  return false;
}

void Run(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t server = data[0];
  const bool lrcs = (server & 1) != 0;
  const bool rawKeys = (server & 0x10) != 0;
  ServerSettings settings;
  settings.sharedRCMode = 1 + (server >> 1 & 7) % 7;
  settings.deleteOnEnd = (server & 0x20) == 0;
  settings.grcsRank = 0;
  settings.grcsDir = fuzz::ScratchDirectory();
  settings.lrcsDir = fuzz::ScratchDirectory();
  parentComm = lrcs ? grcsComm : MPI_COMM_NULL;
  lrcsNumber = lrcs ? 4 : 0;
  const bool asksGrcs = lrcs && (settings.sharedRCMode & kGlobalBit) != 0;
  const RecoverWorkerFunction recover = [](const ServerSettings&, std::int32_t) {};

  auto db = std::make_unique<ServerDatabase>(&settings, /*startTransfers=*/false);
  for (std::size_t at = 1; at + kStep <= size; at += kStep) {
    const std::uint8_t control = data[at];
    RasterRequest request;
    std::memcpy(&request, data + at + 1, sizeof(request));
    std::string key;
    if (!rawKeys) {
      key = KeyPrefix() + std::to_string(static_cast<std::uint8_t>(request.keyHash[0]) % kKeyCount);
      std::memset(request.keyHash, 0, sizeof(request.keyHash));
      std::memcpy(request.keyHash, key.data(), key.size());
    }

    const int sender = control & 3;
    const bool endsDatabase = request.requestType == JOBEND || request.requestType == SHUTDOWN;
    if (sender == 3 && endsDatabase && asksGrcs) continue;
    ClientAddress client = sender == 3   ? Client(kControlChannel, MPI_COMM_SELF, -1)
                           : sender != 2 ? Client(kRequestChannel, MPI_COMM_SELF, request.workerRank)
                           : lrcs        ? Client(kRequestChannel, grcsComm, -1)
                                         : Client(kAnySourceChannel, MPI_COMM_SELF, -1);

    if (asksGrcs) {
      RasterRequest answer = request;
      answer.requestType = control >> 2 & 7;
      MPI_Send(&answer, 1, requestDatatype, 0, TAG_REQUEST, grcsComm);
    }
    std::vector<std::unique_ptr<SharedSegment>> workerSegments;
    if ((control & 0x20) != 0 && !rawKeys) {
      try {  // fails while the server still holds the key's segments
        workerSegments.push_back(SharedSegment::Create(SegmentName(key, RasterSegmentSet::kRaster), 64));
        workerSegments.push_back(SharedSegment::Create(SegmentName(key, RasterSegmentSet::kMpa), 16));
        workerSegments.push_back(
            SharedSegment::Create(SegmentName(key, RasterSegmentSet::kMetadata), 4096));
        // The worker's word on the lengths, which may or may not fit its
        // segments: line bytes, line count and MPA bytes from rasterSize.
        RasterMetadata metadata{};
        metadata.lineBytes = request.rasterSize & 0xFF;
        metadata.lineCount = request.rasterSize >> 8 & 0xFF;
        metadata.mpaBytes = request.rasterSize >> 16 & 0xFF;
        SegmentView view = workerSegments.back()->Map(SegmentAccess::kReadWrite);
        std::memcpy(view.data(), &metadata, sizeof(metadata));
        const std::uint32_t blockLength = kMetadataBlockUnit;
        std::memcpy(view.data() + blockLength - 4, &blockLength, 4);
      } catch (const SharedMemoryError&) {
        workerSegments.clear();
      }
    }

    const bool goesOn = dispatchRequest(request, client, *db, settings, recover);
    workerSegments.clear();
    Drain(MPI_COMM_SELF);
    Drain(grcsComm);
    if (!goesOn || (sender == 3 && endsDatabase)) {
      db = std::make_unique<ServerDatabase>(&settings, /*startTransfers=*/false);
    }
  }
  db.reset();
  Drain(MPI_COMM_SELF);
  Drain(grcsComm);
  parentComm = MPI_COMM_NULL;
  lrcsNumber = 0;
}

}  // namespace
}  // namespace tessera

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessera::fuzz::StartMpi();
  MPI_Comm_dup(MPI_COMM_SELF, &tessera::grcsComm);
  MPI_Comm_set_errhandler(tessera::grcsComm, MPI_ERRORS_RETURN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tessera::Run(data, size);
  if (tessera::AnySegmentLeft()) {
    std::fputs("a segment of a fuzzed raster was left in shared memory\n", stderr);
    std::abort();
  }
  tessera::fuzz::EmptyScratchDirectory();
  return 0;
}
