// TesseraController: the reference controller of a Tessera job. It runs as
// rank 0 beside the GRCS:
//
//   mpirun -n 1 TesseraController --config FILE : -n 1 Tessera -sharedRCmode N ...
//
// and does the controller's whole side of the protocol: the start-up
// exchange with the GRCS, the collective spawns of the configuration file's
// server and worker lines (as their root), the start-up of every LRCS, the
// alive messages, the job ends and the shutdown.

#include <mpi.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "messaging/spawn_tables.h"
#include "messaging/wire_records.h"
#include "platform/processor.h"
#include "platform/self_path.h"
#include "startup/worker_configuration.h"

namespace tessera {
namespace {

constexpr int kGrcsRank = 1;

const char* const kUsage =
    "Usage: mpirun -n 1 TesseraController [options] : -n 1 Tessera -sharedRCmode N [...]\n"
    "\n"
    "Runs a Tessera job as its controller (rank 0 beside the GRCS).\n"
    "\n"
    "Options:\n"
    "  --config FILE        worker configuration file (required): server and worker lines\n"
    "  --server PATH        executable that server lines run (default: Tessera beside\n"
    "                       this program)\n"
    "  --jobs N             number of jobs to run, numbered 1..N (default 1)\n"
    "  --job-seconds S      how long each job lasts before its job end (default 0)\n"
    "  --any-source         let every LRCS take requests from any process (tag 23)\n"
    "  --abort-startup      send the GRCS the start-up abort flag (tests the failure path)\n"
    "  --fail-init          give every LRCS a failed initialisation verdict\n"
    "  --help               print this text\n";

struct Options {
  std::string config;
  std::string server;
  int jobs = 1;
  double jobSeconds = 0;
  bool anySource = false;
  bool abortStartup = false;
  bool failInit = false;
};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::printf("TesseraController: ");
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// Parses the options; exits with 0 after --help and with 2 after a mistake.
Options ParseOptions(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "TesseraController: %s needs a value\n%s", argv[i], kUsage);
      std::exit(2);
    }
    return argv[++i];
  };
  auto number = [&](const char* option, const char* text, double low) {
    char* end = nullptr;
    const double n = std::strtod(text, &end);
    if (end == text || *end != '\0' || n < low) {
      std::fprintf(stderr, "TesseraController: %s takes a number of at least %g, not \"%s\"\n",
                   option, low, text);
      std::exit(2);
    }
    return n;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--config") {
      o.config = value(i);
    } else if (arg == "--server") {
      o.server = value(i);
    } else if (arg == "--jobs") {
      o.jobs = static_cast<int>(number("--jobs", value(i), 0));
    } else if (arg == "--job-seconds") {
      o.jobSeconds = number("--job-seconds", value(i), 0);
    } else if (arg == "--any-source") {
      o.anySource = true;
    } else if (arg == "--abort-startup") {
      o.abortStartup = true;
    } else if (arg == "--fail-init") {
      o.failInit = true;
    } else {
      std::fprintf(stderr, "TesseraController: unknown option \"%s\"\n%s", argv[i], kUsage);
      std::exit(2);
    }
  }
  if (o.config.empty()) {
    std::fprintf(stderr, "TesseraController: --config FILE is required\n%s", kUsage);
    std::exit(2);
  }
  if (o.config.size() >= static_cast<std::size_t>(kGrcsStartupTextChars)) {
    std::fprintf(stderr, "TesseraController: the configuration path must be shorter than %d characters\n",
                 kGrcsStartupTextChars);
    std::exit(2);
  }
  if (o.server.empty()) {
    const std::string self = SelfExecutablePath();
    o.server = self.substr(0, self.rfind('/') + 1) + "Tessera";
  }
  return o;
}

// One LRCS as the controller sees it.
struct Lrcs {
  int number;
  MPI_Comm comm;  // the spawn intercommunicator; the LRCS is remote rank 0
  std::string host;
  bool serving = false;  // passed its start-up and serves requests
  int aliveMessages = 0;
};

class Controller {
 public:
  explicit Controller(Options options) : o_(std::move(options)) {}

  int Run() {
    StartGrcs();
    Spawn();
    bool abortFlag = o_.abortStartup;
    MPI_Send(&abortFlag, 1, MPI_CXX_BOOL, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD);
    grcsServing_ = !o_.abortStartup;
    const bool verdict = o_.abortStartup || o_.failInit;
    for (Lrcs& lrcs : lrcs_) StartLrcs(lrcs, verdict);

    for (int job = 1; job <= o_.jobs && grcsServing_; ++job) {
      Pause(o_.jobSeconds);
      SendControl(kCommandJobEnd, job);
      Say("job %d ended", job);
    }
    Pause(0);
    SendControl(kCommandShutdown, 0);
    for (Lrcs& lrcs : lrcs_) {
      Say("LRCS %d sent %d alive messages", lrcs.number, lrcs.aliveMessages);
    }
    Finish();
    Say("run ended");
    return 0;
  }

 private:
  void StartGrcs() {
    std::int32_t mode = 0;
    MPI_Recv(&mode, 1, MPI_INT, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    char host[kGrcsStartupTextChars + 1] = {};
    MPI_Recv(host, kGrcsStartupTextChars, MPI_CHAR, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    Say("GRCS on %s, sharing mode %d", host, mode);
    char path[kGrcsStartupTextChars] = {};
    std::memcpy(path, o_.config.c_str(), o_.config.size());
    MPI_Send(path, kGrcsStartupTextChars, MPI_CHAR, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  // The same spawns as the GRCS, from the same file, read the same way.
  void Spawn() {
    if (!ReadWorkerConfiguration(o_.config, ProcessorCount(), /*quiet=*/true)) {
      Say("the worker configuration file %s cannot be used; the GRCS ends the job",
          o_.config.c_str());
      // The GRCS aborts the job; wait for it rather than race it.
      MPI_Barrier(MPI_COMM_WORLD);
      std::exit(1);
    }
    for (SpawnEntry& entry : lrcsEntries) SpawnOne(o_.server, entry);
    for (SpawnEntry& entry : workerEntries) SpawnOne(workerCommand, entry);
    for (std::size_t i = 0; i < lrcsEntries.size(); ++i) {
      lrcs_.push_back(Lrcs{static_cast<int>(i) + 1, lrcsEntries[i].intercomm, "", false, 0});
    }
  }

  void SpawnOne(const std::string& command, SpawnEntry& entry) {
    std::vector<char*> argv = entry.SpawnArgv();
    if (MPI_Comm_spawn(command.c_str(), argv.data(), 1, entry.info, 0, MPI_COMM_WORLD,
                       &entry.intercomm, &entry.spawnError) != MPI_SUCCESS) {
      Say("spawning %s failed with error %d", command.c_str(), entry.spawnError);
    }
    if (entry.intercomm != MPI_COMM_NULL) MPI_Comm_set_errhandler(entry.intercomm, MPI_ERRORS_RETURN);
  }

  void StartLrcs(Lrcs& lrcs, bool failVerdict) {
    char host[kLrcsHostNameChars + 1] = {};
    MPI_Recv(host, kLrcsHostNameChars, MPI_CHAR, 0, TAG_LRCS_HOST, lrcs.comm, MPI_STATUS_IGNORE);
    lrcs.host = host;
    const std::int32_t words[4] = {0, lrcs.number, kGrcsRank, o_.anySource ? 0 : -1};
    MPI_Send(words, kLrcsParamsChars, MPI_CHAR, 0, TAG_LRCS_PARAMS, lrcs.comm);
    const std::int32_t end = -1;
    MPI_Send(&end, 1, MPI_INT, 0, TAG_WORKER_IDS, lrcs.comm);
    bool failed = false;
    MPI_Recv(&failed, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, lrcs.comm, MPI_STATUS_IGNORE);
    bool verdict = failVerdict || failed;
    MPI_Send(&verdict, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, lrcs.comm);
    lrcs.serving = !verdict;
    Say("LRCS %d on %s %s", lrcs.number, host, failed ? "failed its start-up" : "started");
  }

  // Waits `seconds`, taking in alive messages meanwhile.
  void Pause(double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    do {
      DrainAliveMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
  }

  void DrainAliveMessages() {
    for (Lrcs& lrcs : lrcs_) {
      for (;;) {
        int flag = 0;
        MPI_Iprobe(0, TAG_ALIVE, lrcs.comm, &flag, MPI_STATUS_IGNORE);
        if (!flag) break;
        AliveMessage message{};
        MPI_Recv(&message, 3, MPI_INT, 0, TAG_ALIVE, lrcs.comm, MPI_STATUS_IGNORE);
        ++lrcs.aliveMessages;
        Say("alive message from LRCS %d: {%d, %d, %d}", lrcs.number, message.reservedA,
            message.reservedB, message.messageCode);
      }
    }
  }

  void SendControl(std::int32_t command, std::int32_t jobId) {
    ControlMessage message{};
    message.command = command;
    message.jobId = jobId;
    if (grcsServing_) {
      MPI_Send(&message, 1, controlDatatype, kGrcsRank, TAG_CONTROL, MPI_COMM_WORLD);
    }
    for (Lrcs& lrcs : lrcs_) {
      if (lrcs.serving) MPI_Send(&message, 1, controlDatatype, 0, TAG_CONTROL, lrcs.comm);
    }
  }

  void Finish() {
    DrainAliveMessages();
    ClearSpawnTables();
  }

  Options o_;
  std::vector<Lrcs> lrcs_;
  bool grcsServing_ = false;
};

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
  const tessera::Options options = tessera::ParseOptions(argc, argv);
  MPI_Init(&argc, &argv);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  tessera::BuildControlDatatype();
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size < 2) {
    std::fputs("TesseraController: the GRCS must run beside the controller "
               "(mpirun -n 1 TesseraController ... : -n 1 Tessera ...)\n", stderr);
    MPI_Finalize();
    return 2;
  }
  tessera::Controller controller(options);
  const int result = controller.Run();
  MPI_Type_free(&tessera::controlDatatype);
  MPI_Finalize();
  return result;
}
