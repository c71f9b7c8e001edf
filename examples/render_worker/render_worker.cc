// MarblehearthExampleWorker: a render worker for the reference controller's
// jobs, built against the installed client package alone. It asks the
// raster cache for every object of its pages, makes what it is told to
// make, checks what others made, and reports to the controller.
#include <mpi.h>

#include <cstdio>
#include <memory>
#include <string>

#include "peers/job_protocol.h"
#include "peers/worker_client/raster_cache_client.h"
#include "platform/process.h"
#include "wire/mpi_wait.h"
#include "wire/process_state.h"

using namespace tessera;

// An object's raster: 32 lines of 512 bytes and 8 MPA bytes per line, every
// byte following from the key, so a reader can check what it was handed.
client::RasterData Render(const std::string& key) {
  RasterMetadata shape{};
  shape.lineBytes = 512;
  shape.lineCount = 32;
  shape.mpaBytes = 8;
  shape.mpaPerLine = 1;
  client::RasterData data = client::RasterData::Shaped(shape);
  std::uint32_t h = 2166136261u;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  for (auto* part : {&data.raster, &data.mpa}) {
    for (std::uint8_t& b : *part) b = static_cast<std::uint8_t>((h = h * 1103515245u + 12345u) >> 24);
  }
  return data;
}

struct Worker {
  job::Assignment a;
  std::unique_ptr<client::RasterCacheClient> server;
  bool memory;      // rasters live in shared memory (an LRCS with bit 1)
  std::string dir;  // else in this cache directory

  // One object of a page: asked for, then made, read or rendered alone.
  void Place(const std::string& key, RasterRequest r, job::Report& report, std::string& made) {
    std::int32_t code = server->Acquire(r);
    const bool mayMake = code == FIRSTOCCUR || code == CREATE || code == ABORT;
    if (mayMake) {
      const client::RasterData data = Render(key);
      code = server->Commit(r, data.raster.size() + data.mpa.size());
      if (code == CREATE) {  // ours to make: store it, then say it is made
        std::unique_ptr<client::StoredSegments> held;  // kept until CREATE is answered
        try {
          if (memory) held = client::StoredSegments::StoreInSharedMemory(key, data);
        } catch (const SharedMemoryError& e) {
          std::fprintf(stderr, "MarblehearthExampleWorker: %s: %s\n", e.segmentName().c_str(), e.what());
        }
        if (memory ? held == nullptr : !client::WriteRasterFiles(dir, key, data)) {
          server->Abort(r);  // whoever waits for it is told at once
          ++report.aborted;
          ++report.unstored;
          return;
        }
        server->Create(r, memory);
        ++report.made;
        made += key + "\n";
        return;
      }
    }
    client::RasterData data;
    bool read = false;
    if (code == ACQUIRE) {
      ++report.fromMemory;
      try {
        data = client::ReadFromSharedMemory(key);
        read = true;
      } catch (const SharedMemoryError&) {
      }
    } else if (code == ACQUIREFROMDISK) {
      ++report.fromDisk;
      read = client::ReadRasterFiles(dir, key, &data);
    } else {  // ABORT: nobody makes it now; this page renders it alone
      ++report.aborted;
      if (mayMake) ++report.refused;
      return;
    }
    const client::RasterData expected = Render(key);
    if (!read || data.raster != expected.raster || data.mpa != expected.mpa || data.block != expected.block) {
      ++report.verifyFailures;
    }
  }
};

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm parent = MPI_COMM_NULL;
  MPI_Comm_get_parent(&parent);
  if (parent == MPI_COMM_NULL) {
    std::fputs("MarblehearthExampleWorker is started from a worker line of a Tessera job\n", stderr);
    MPI_Finalize();
    return 2;
  }
  MPI_Comm_set_errhandler(parent, MPI_ERRORS_RETURN);
  BuildRequestDatatype();
  Worker w;
  MPI_Recv(&w.a, sizeof(w.a), MPI_BYTE, 0, job::TAG_ASSIGNMENT, parent, MPI_STATUS_IGNORE);
  const job::Assignment& a = w.a;
  if (a.lrcsNumber > 0) {  // the LRCS of this host, by its published service name
    w.server = client::RasterCacheClient::ConnectToLrcs(a.lrcsHost, a.workerId, std::chrono::seconds(120));
  } else if (a.lrcsNumber == 0) {  // mode 4: the GRCS itself
    w.server = client::RasterCacheClient::UseGrcs(parent, a.grcsRank, a.workerId);
  }
  w.memory = a.lrcsNumber > 0 && (a.sharedRCMode & 1) != 0;
  w.dir = a.lrcsNumber > 0 ? a.localDir : a.globalDir;

  job::Hello hello{CurrentProcessId(), {}};
  char host[kHostNameCapacity];
  int length = 0;
  GetHostName(host, &length);
  std::snprintf(hello.host, sizeof(hello.host), "%.99s", host);
  MPI_Send(&hello, sizeof(hello), MPI_BYTE, 0, job::TAG_HELLO, parent);
  std::int32_t jobs = 0;  // the last job to run; 0 when the start failed
  RecvGently(&jobs, 1, MPI_INT, 0, job::TAG_START, parent, MPI_STATUS_IGNORE);
  for (int jobId = a.firstJob > 1 ? a.firstJob : 1; jobId <= jobs; ++jobId) {
    job::Report report{a.workerId, jobId};
    std::string made;
    const std::int64_t waitedBefore = w.server ? w.server->waitMicros() : 0;
    for (int page = a.position; page < a.pages; page += a.workerCount) {
      for (int slot = 0; slot < a.objectsPerPage; ++slot) {
        const int object = slot == 0 ? 0 : (page * 7 + slot * 13) % a.distinctObjects;
        const std::string key = "ex" + std::to_string(a.seed) + "-" + std::to_string(object);
        ++report.objects;
        if (w.server) {
          w.Place(key, w.server->MakeRequest(key, a.firstJobId + jobId - 1, page, object), report, made);
        } else {
          ++report.aborted;
        }
      }
      const std::int32_t done[2] = {jobId, page};  // for the controller's progress line
      MPI_Send(done, 2, MPI_INT, 0, job::TAG_PAGE_DONE, parent);
    }
    if (w.server) report.waitMicros = w.server->waitMicros() - waitedBefore;
    MPI_Send(&report, job::kReportWords, MPI_LONG_LONG, 0, job::TAG_REPORT, parent);
    MPI_Send(made.data(), static_cast<int>(made.size()), MPI_CHAR, 0, job::TAG_MADE_KEYS, parent);
  }
  // Disconnecting from an LRCS waits for its end: wait for the run's end first.
  RecvGently(nullptr, 0, MPI_BYTE, 0, job::TAG_RUN_OVER, parent, MPI_STATUS_IGNORE);
  w.server.reset();
  MPI_Type_free(&requestDatatype);
  MPI_Finalize();
  return 0;
}
