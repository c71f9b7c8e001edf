// MarblehearthWorkerBench: a worker that measures instead of rendering.
// Spawned from a configuration with one server line and two worker lines
// naming it (the reference controller drives the job as usual), worker 0
// times round trips of a cached ACQUIRE through its LRCS, and both workers
// time a raw MPI ping-pong of the same 72-byte record over a connection
// made the same way (port, accept, connect between spawned processes).
// Results go to standard output.

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peers/job_protocol.h"
#include "peers/worker_client/raster_cache_client.h"
#include "platform/process.h"
#include "wire/mpi_wait.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace {

using Clock = std::chrono::steady_clock;
// Round trips per measurement; a worker line may give another number with
// "--rounds N" (bench/run.sh does, from BENCH_ROUNDS).
int kRounds = 5000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const char* what, const std::vector<double>& micros) {
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  std::printf("bench: %s: median %.1f us, 90th %.1f us, 99th %.1f us over %zu round trips\n", what,
              Median(micros), sorted[sorted.size() * 9 / 10], sorted[sorted.size() * 99 / 100],
              micros.size());
  std::fflush(stdout);
}

std::vector<double> CachedAcquire(tessera::client::RasterCacheClient& server, const std::string& dir) {
  tessera::RasterRequest r = server.MakeRequest("bench-key", 1, 0, 1);
  std::int32_t code = server.Acquire(r);
  if (code == tessera::FIRSTOCCUR || code == tessera::CREATE) {
    tessera::RasterMetadata m{};
    m.lineBytes = 64;
    m.lineCount = 4;
    const auto data = tessera::client::RasterData::Shaped(m);
    if (server.Commit(r, data.raster.size() + data.mpa.size()) == tessera::CREATE) {
      tessera::client::WriteRasterFiles(dir, "bench-key", data);
      server.Create(r, false);
    }
  }
  std::vector<double> micros;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    server.Acquire(r);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

std::vector<double> PingPong(int workerId) {
  tessera::RasterRequest record{};
  MPI_Comm peer = MPI_COMM_NULL;
  std::vector<double> micros;
  if (workerId == 0) {
    char port[MPI_MAX_PORT_NAME];
    MPI_Open_port(MPI_INFO_NULL, port);
    MPI_Publish_name("tessera-bench-pingpong", MPI_INFO_NULL, port);
    MPI_Comm_accept(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &peer);
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      MPI_Send(&record, 1, tessera::requestDatatype, 0, 1, peer);
      MPI_Recv(&record, 1, tessera::requestDatatype, 0, 1, peer, MPI_STATUS_IGNORE);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    MPI_Unpublish_name("tessera-bench-pingpong", MPI_INFO_NULL, port);
    MPI_Comm_disconnect(&peer);
    MPI_Close_port(port);
  } else {
    char port[MPI_MAX_PORT_NAME];
    while (MPI_Lookup_name("tessera-bench-pingpong", MPI_INFO_NULL, port) != MPI_SUCCESS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &peer);
    for (int i = 0; i < kRounds; ++i) {
      MPI_Recv(&record, 1, tessera::requestDatatype, 0, 1, peer, MPI_STATUS_IGNORE);
      MPI_Send(&record, 1, tessera::requestDatatype, 0, 1, peer);
    }
    MPI_Comm_disconnect(&peer);
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm parent = MPI_COMM_NULL;
  MPI_Comm_get_parent(&parent);
  if (parent == MPI_COMM_NULL) {
    std::fputs("MarblehearthWorkerBench is spawned by a Tessera job (see bench/README.md)\n", stderr);
    MPI_Finalize();
    return 2;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) kRounds = std::max(1, std::atoi(argv[i + 1]));
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  tessera::BuildRequestDatatype();
  tessera::job::Assignment a{};
  MPI_Recv(&a, sizeof(a), MPI_BYTE, 0, tessera::job::TAG_ASSIGNMENT, parent, MPI_STATUS_IGNORE);
  {
    auto server = tessera::client::RasterCacheClient::ConnectToLrcs(a.lrcsHost, a.workerId,
                                                                    std::chrono::seconds(60));
    // The controller starts its workers together once each has said where it runs.
    tessera::job::Hello hello{tessera::CurrentProcessId(), {}};
    char host[tessera::kHostNameCapacity];
    int length = 0;
    tessera::GetHostName(host, &length);
    std::snprintf(hello.host, sizeof(hello.host), "%.99s", host);
    MPI_Send(&hello, sizeof(hello), MPI_BYTE, 0, tessera::job::TAG_HELLO, parent);
    tessera::RecvGently(nullptr, 0, MPI_BYTE, 0, tessera::job::TAG_START, parent, MPI_STATUS_IGNORE);
    if (a.workerId == 0 && server) Print("cached ACQUIRE through the LRCS", CachedAcquire(*server, a.localDir));
    const std::vector<double> raw = PingPong(a.workerId);
    if (a.workerId == 0) Print("raw MPI ping-pong between two spawned processes", raw);
    for (int job = 1; job <= a.jobs; ++job) {
      tessera::job::Report report{};
      report.workerId = a.workerId;
      report.jobId = job;
      MPI_Send(&report, tessera::job::kReportWords, MPI_LONG_LONG, 0, tessera::job::TAG_REPORT, parent);
      MPI_Send(nullptr, 0, MPI_CHAR, 0, tessera::job::TAG_MADE_KEYS, parent);
    }
    // Disconnecting from the LRCS waits for its end: wait for the run's end first.
    tessera::RecvGently(nullptr, 0, MPI_BYTE, 0, tessera::job::TAG_RUN_OVER, parent, MPI_STATUS_IGNORE);
  }
  MPI_Type_free(&tessera::requestDatatype);
  MPI_Finalize();
  return 0;
}
