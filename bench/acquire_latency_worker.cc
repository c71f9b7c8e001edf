// MarblehearthWorkerBench: a worker that measures instead of rendering.
// Spawned from a configuration with one server line (mode 2) and two
// worker lines naming it (the reference controller drives the job as
// usual). Worker 0 uses the client library; worker 1 speaks plain MPI on a
// connection it makes itself (no client library, no bell), as a worker
// that speaks only MPI would. Each phase prints "bench:" lines on standard
// output, one per pace (the pause between requests, like the rendering
// between the objects of a page); bench/run.sh makes them into a table:
//   worker 0: cached ACQUIRE through the LRCS;
//   worker 1: the same ACQUIRE in plain MPI;
//   workers 0 and 1: a raw MPI ping-pong of the same 72-byte record over a
//             connection made the same way (port, accept, connect);
//   worker 0: a Redis GET of 72 bytes on 127.0.0.1 (--redis-port, when
//             bench/run.sh could start a Redis server);
//   worker 0: the processor time it uses while parked on a raster worker 1
//             takes --park-ms to make.
// Phases run one after another: a worker waits for the previous phase's
// published name, polling the name service every 20 ms.
//
// Two more scenarios, each a job of its own (--scenario):
//   forwarded: two workers, each with an LRCS of its own in a global mode,
//             worker 0's beside the GRCS and worker 1's on another host;
//             each in turn times ACQUIREs of keys never seen before, which
//             its LRCS forwards to the GRCS ("forwarded ACQUIRE, LRCS beside
//             the GRCS" and "..., LRCS on another host").
//   many:     --workers workers against one LRCS in mode 2, all at once:
//             cached ACQUIREs back to back and at 1 ms pace, then Redis GETs
//             the same way (one connection each). Each worker writes its
//             start, end and round trips to --samples-dir; bench/run.sh
//             adds them up.

#include <arpa/inet.h>
#include <mpi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

int rounds = 2000;
int redisPort = 0;
int parkMillis = 2000;
std::string scenario = "latency";
std::string samplesDir;
int workerCount = 16;
const double kPacesMs[] = {0, 0.1, 1, 3, 10};

void Pause(double ms) {
  if (ms <= 0) return;
  const long ns = static_cast<long>(ms * 1e6);
  const timespec t{ns / 1000000000, ns % 1000000000};
  nanosleep(&t, nullptr);
}

// Times `once` `rounds` times at each pace and prints one line per pace.
void Measure(const char* what, const std::function<bool()>& once) {
  for (double pace : kPacesMs) {
    std::vector<double> micros;
    micros.reserve(rounds);
    // Fewer rounds at long paces: the table should not take minutes.
    const int n = pace >= 1 ? std::max(10, rounds / 5) : rounds;
    for (int i = 0; i < n; ++i) {
      Pause(pace);
      const auto start = Clock::now();
      if (!once()) {
        std::printf("bench: %s failed\n", what);
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("bench: %s | pace %g ms | median %.1f us | 99th %.1f us | %zu round trips\n", what,
                pace, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.size());
    std::fflush(stdout);
  }
}

void PublishPhase(const char* name) {
  char value[MPI_MAX_PORT_NAME] = "done";
  MPI_Publish_name(name, MPI_INFO_NULL, value);
}

void AwaitPhase(const char* name) {
  char value[MPI_MAX_PORT_NAME];
  while (MPI_Lookup_name(name, MPI_INFO_NULL, value) != MPI_SUCCESS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MakeCachedRaster(tessera::client::RasterCacheClient& server, const std::string& dir,
                      const std::string& key) {
  tessera::RasterRequest r = server.MakeRequest(key, 1, 0, 1);
  const std::int32_t code = server.Acquire(r);
  if (code != tessera::FIRSTOCCUR && code != tessera::CREATE) return;
  tessera::RasterMetadata m{};
  m.lineBytes = 64;
  m.lineCount = 4;
  const auto data = tessera::client::RasterData::Shaped(m);
  if (server.Commit(r, data.raster.size() + data.mpa.size()) != tessera::CREATE) return;
  tessera::client::WriteRasterFiles(dir, key, data);
  server.Create(r, false);
}

// The raw ping-pong's two ends; worker 0 times it.
void PingPong(int workerId) {
  tessera::RasterRequest record{};
  MPI_Comm peer = MPI_COMM_NULL;
  char port[MPI_MAX_PORT_NAME];
  if (workerId == 0) {
    MPI_Open_port(MPI_INFO_NULL, port);
    MPI_Publish_name("tessera-bench-pingpong", MPI_INFO_NULL, port);
    MPI_Comm_accept(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &peer);
    Measure("raw MPI ping-pong", [&] {
      MPI_Send(&record, 1, tessera::requestDatatype, 0, 1, peer);
      return MPI_Recv(&record, 1, tessera::requestDatatype, 0, 1, peer, MPI_STATUS_IGNORE) ==
             MPI_SUCCESS;
    });
    record.requestType = -1;  // the end
    MPI_Send(&record, 1, tessera::requestDatatype, 0, 1, peer);
    PublishPhase("tessera-bench-pingpong-over");
    MPI_Unpublish_name("tessera-bench-pingpong", MPI_INFO_NULL, port);
    MPI_Comm_disconnect(&peer);
    MPI_Close_port(port);
  } else {
    AwaitPhase("tessera-bench-pingpong");
    MPI_Lookup_name("tessera-bench-pingpong", MPI_INFO_NULL, port);
    MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &peer);
    for (;;) {
      MPI_Recv(&record, 1, tessera::requestDatatype, 0, 1, peer, MPI_STATUS_IGNORE);
      if (record.requestType == -1) break;
      MPI_Send(&record, 1, tessera::requestDatatype, 0, 1, peer);
    }
    MPI_Comm_disconnect(&peer);
    AwaitPhase("tessera-bench-pingpong-over");
  }
}

// A Redis GET of a 72-byte value over loopback TCP, in the protocol's own
// words, with no client library between.
class Redis {
 public:
  // Connects and stores the value; false (with a line) when it cannot.
  bool Open() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(redisPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::printf("bench: Redis GET failed (no server on port %d)\n", redisPort);
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::string value(72, 'r');
    return Exchange("*3\r\n$3\r\nSET\r\n$10\r\nbench-key1\r\n$72\r\n" + value + "\r\n", 5);
  }
  ~Redis() {
    if (fd_ >= 0) close(fd_);
  }
  bool Get() {
    static const std::string get = "*2\r\n$3\r\nGET\r\n$10\r\nbench-key1\r\n";
    return Exchange(get, 5 + 72 + 2);  // "$72\r\n" value "\r\n"
  }

 private:
  bool Exchange(const std::string& command, std::size_t replyBytes) {
    if (write(fd_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
    char buffer[256];
    for (std::size_t got = 0; got < replyBytes;) {
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

void RedisGets() {
  Redis redis;
  if (redis.Open()) Measure("Redis GET", [&] { return redis.Get(); });
}

// Worker 0, parked on the raster worker 1 makes slowly: processor time
// over wall time of its ACQUIRE.
void Parked(tessera::client::RasterCacheClient& server) {
  PublishPhase("tessera-bench-ready-to-park");
  AwaitPhase("tessera-bench-parking");
  tessera::RasterRequest r = server.MakeRequest("bench-parked", 1, 0, 2);
  timespec cpu0;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto start = Clock::now();
  const std::int32_t code = server.Acquire(r);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  timespec cpu1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  std::printf("bench: parked worker | %.2f %% of a processor | over %.2f s | answered %d\n",
              100 * cpu / wall, wall, code);
  std::fflush(stdout);
}

// Worker 1's connection to its LRCS, made in plain MPI: no bell.
MPI_Comm ConnectPlainly(const tessera::job::Assignment& a) {
  const std::string service = std::string(a.lrcsHost) + std::to_string(a.workerId);
  char port[MPI_MAX_PORT_NAME];
  while (MPI_Lookup_name(service.c_str(), MPI_INFO_NULL, port) != MPI_SUCCESS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  MPI_Comm lrcs = MPI_COMM_NULL;
  MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_SELF, &lrcs);
  return lrcs;
}

// One request in plain MPI; the answer's code, or -1 when none is due.
std::int32_t PlainRequest(MPI_Comm lrcs, tessera::RasterRequest& r, std::int32_t type) {
  r.requestType = type;
  if (MPI_Send(&r, 1, tessera::requestDatatype, 0, tessera::TAG_REQUEST, lrcs) != MPI_SUCCESS) return -1;
  if (type == tessera::CREATE) return -1;  // not answered in a disk mode
  if (MPI_Recv(&r, 1, tessera::requestDatatype, 0, tessera::TAG_REQUEST, lrcs, MPI_STATUS_IGNORE) !=
      MPI_SUCCESS) {
    return -1;
  }
  return r.requestType;
}

tessera::RasterRequest PlainRecord(const char* key, std::int32_t workerId) {
  tessera::RasterRequest r{};
  std::snprintf(r.keyHash, sizeof(r.keyHash), "%s", key);
  r.jobId = 1;
  r.xObjNum = 1;
  r.workerRank = workerId;
  return r;
}

void PlainAcquires(MPI_Comm lrcs, std::int32_t workerId) {
  AwaitPhase("tessera-bench-cached");
  tessera::RasterRequest r = PlainRecord("bench-key", workerId);
  Measure("cached ACQUIRE, plain MPI", [&] { return PlainRequest(lrcs, r, tessera::ACQUIRE) >= 0; });
  PublishPhase("tessera-bench-mpi-only");
}

// Worker 1 commits to the raster worker 0 will wait for, says so, and makes
// it slowly.
void MakeSlowly(MPI_Comm lrcs, std::int32_t workerId, const std::string& dir) {
  AwaitPhase("tessera-bench-ready-to-park");
  tessera::RasterRequest r = PlainRecord("bench-parked", workerId);
  const std::int32_t code = PlainRequest(lrcs, r, tessera::ACQUIRE);
  tessera::RasterMetadata m{};
  m.lineBytes = 64;
  m.lineCount = 4;
  const auto data = tessera::client::RasterData::Shaped(m);
  r.rasterSize = data.raster.size() + data.mpa.size();
  if ((code == tessera::FIRSTOCCUR || code == tessera::CREATE) &&
      PlainRequest(lrcs, r, tessera::COMMIT) == tessera::CREATE) {
    PublishPhase("tessera-bench-parking");
    std::this_thread::sleep_for(std::chrono::milliseconds(parkMillis));
    tessera::client::WriteRasterFiles(dir, "bench-parked", data);
    PlainRequest(lrcs, r, tessera::CREATE);
  } else {
    std::printf("bench: the raster to park on could not be committed to (%d)\n", code);
    PublishPhase("tessera-bench-parking");  // worker 0 must not wait for ever
  }
}

// Forwarded ACQUIREs: keys no LRCS has seen, so each goes to the GRCS.
// Worker 0 first, then worker 1.
void ForwardedAcquires(tessera::client::RasterCacheClient& server, std::int32_t workerId) {
  if (workerId == 1) AwaitPhase("tessera-bench-forwarded-beside");
  const char* what = workerId == 0 ? "forwarded ACQUIRE, LRCS beside the GRCS"
                                   : "forwarded ACQUIRE, LRCS on another host";
  int n = 0;
  Measure(what, [&] {
    ++n;
    tessera::RasterRequest r =
        server.MakeRequest("fwd-" + std::to_string(workerId) + "-" + std::to_string(n), 1, 0, n);
    return server.Acquire(r) >= 0;
  });
  if (workerId == 0) PublishPhase("tessera-bench-forwarded-beside");
}

// Every worker of the many-workers scenario leaves a file named `name` in
// the samples directory and waits until all have.
void Gather(const std::string& name, std::int32_t workerId) {
  namespace fs = std::filesystem;
  std::ofstream(samplesDir + "/" + name + "-" + std::to_string(workerId)).put('\n');
  for (;;) {
    int present = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(samplesDir)) {
      present += e.path().filename().string().rfind(name + "-", 0) == 0;
    }
    if (present >= workerCount) return;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// All workers at once: `once` back to back and at 1 ms pace; each writes
// "start end" (steady clock, ns) and its round trips (us) per pace.
void AllAtOnce(const std::string& what, std::int32_t workerId, const std::function<bool()>& once) {
  for (double pace : {0.0, 1.0}) {
    const std::string phase = what + "-" + std::to_string(static_cast<int>(pace));
    Gather("ready-" + phase, workerId);
    const int n = pace >= 1 ? std::max(10, rounds / 5) : rounds;
    std::vector<double> micros;
    micros.reserve(n);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      Pause(pace);
      const auto t = Clock::now();
      if (!once()) {
        std::printf("bench: %s failed\n", what.c_str());
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    const auto end = Clock::now();
    std::ofstream out(samplesDir + "/" + phase + "." + std::to_string(workerId));
    out << start.time_since_epoch().count() << ' ' << end.time_since_epoch().count() << '\n';
    for (double m : micros) out << m << '\n';
  }
}

void ManyWorkers(tessera::client::RasterCacheClient& server, const std::string& dir, std::int32_t workerId) {
  if (workerId == 0) {
    MakeCachedRaster(server, dir, "bench-key");
    PublishPhase("tessera-bench-many-cached");
  } else {
    AwaitPhase("tessera-bench-many-cached");
  }
  tessera::RasterRequest r = server.MakeRequest("bench-key", 1, 0, 1);
  AllAtOnce("acquire", workerId, [&] { return server.Acquire(r) == tessera::ACQUIREFROMDISK; });
  Redis redis;
  if (redisPort > 0 && redis.Open()) AllAtOnce("redis", workerId, [&] { return redis.Get(); });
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
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(10, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--redis-port") == 0) redisPort = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--park-ms") == 0) parkMillis = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--scenario") == 0) scenario = argv[i + 1];
    if (std::strcmp(argv[i], "--samples-dir") == 0) samplesDir = argv[i + 1];
    if (std::strcmp(argv[i], "--workers") == 0) workerCount = std::max(1, std::atoi(argv[i + 1]));
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  tessera::BuildRequestDatatype();
  tessera::job::Assignment a{};
  MPI_Recv(&a, sizeof(a), MPI_BYTE, 0, tessera::job::TAG_ASSIGNMENT, parent, MPI_STATUS_IGNORE);
  {
    std::unique_ptr<tessera::client::RasterCacheClient> server;
    MPI_Comm plain = MPI_COMM_NULL;
    if (a.workerId == 1 && scenario == "latency") {
      plain = ConnectPlainly(a);
    } else {
      server = tessera::client::RasterCacheClient::ConnectToLrcs(a.lrcsHost, a.workerId,
                                                                 std::chrono::seconds(60));
    }
    // The controller starts its workers together once each has said where it runs.
    tessera::job::Hello hello{tessera::CurrentProcessId(), {}};
    char host[tessera::kHostNameCapacity];
    int length = 0;
    tessera::GetHostName(host, &length);
    std::snprintf(hello.host, sizeof(hello.host), "%.99s", host);
    MPI_Send(&hello, sizeof(hello), MPI_BYTE, 0, tessera::job::TAG_HELLO, parent);
    std::int32_t jobs = 0;  // the last job to run
    tessera::RecvGently(&jobs, 1, MPI_INT, 0, tessera::job::TAG_START, parent, MPI_STATUS_IGNORE);
    if (scenario == "forwarded" && server) {
      ForwardedAcquires(*server, a.workerId);
    } else if (scenario == "many" && server) {
      ManyWorkers(*server, a.localDir, a.workerId);
    } else if (a.workerId == 0 && server) {
      MakeCachedRaster(*server, a.localDir, "bench-key");
      tessera::RasterRequest r = server->MakeRequest("bench-key", 1, 0, 1);
      Measure("cached ACQUIRE, client library", [&] { return server->Acquire(r) >= 0; });
      PublishPhase("tessera-bench-cached");
      AwaitPhase("tessera-bench-mpi-only");
      PingPong(0);
      if (redisPort > 0) RedisGets();
      Parked(*server);
    } else if (a.workerId == 1 && plain != MPI_COMM_NULL) {
      PlainAcquires(plain, a.workerId);
      PingPong(1);
      MakeSlowly(plain, a.workerId, a.localDir);
    }
    for (int job = 1; job <= jobs; ++job) {
      tessera::job::Report report{};
      report.workerId = a.workerId;
      report.jobId = job;
      MPI_Send(&report, tessera::job::kReportWords, MPI_LONG_LONG, 0, tessera::job::TAG_REPORT, parent);
      MPI_Send(nullptr, 0, MPI_CHAR, 0, tessera::job::TAG_MADE_KEYS, parent);
    }
    // Disconnecting from the LRCS waits for its end: wait for the run's end first.
    tessera::RecvGently(nullptr, 0, MPI_BYTE, 0, tessera::job::TAG_RUN_OVER, parent, MPI_STATUS_IGNORE);
    if (plain != MPI_COMM_NULL) MPI_Comm_disconnect(&plain);
  }
  MPI_Type_free(&tessera::requestDatatype);
  MPI_Finalize();
  return 0;
}
