#include "server/startup.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "common/server_leftovers.h"
#include "common/worker_configuration.h"
#include "messaging/alive_sender.h"
#include "messaging/bells.h"
#include "messaging/worker_ports.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/open_files.h"
#include "platform/processor.h"
#include "platform/self_path.h"
#include "storage/raster_files.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"
#include "wire/wire_records.h"

namespace tessera {

namespace {

bool lrcsStartFailed = false;  // main thread, during start-up


bool roleKnown = false;

void Spawn(const std::string& command, SpawnEntry& entry, bool server) {
  std::vector<char*> argv = entry.SpawnArgv();
  // Outside the spawn's root (the controller) Open MPI may return success
  // with no process started: the communicator it leaves says so.
  if (MPI_Comm_spawn(command.c_str(), argv.data(), 1, entry.info, 0, MPI_COMM_WORLD,
                     &entry.intercomm, &entry.spawnError) != MPI_SUCCESS ||
      entry.intercomm == MPI_COMM_NULL) {
    std::fprintf(stderr, "Error in spawning = %d \n", entry.spawnError);
    std::fprintf(stderr, "Tessera: GRCS: %s\n", SpawnFailure(entry, command, server).c_str());
    std::fflush(stderr);
  }
  if (entry.intercomm != MPI_COMM_NULL) MPI_Comm_set_errhandler(entry.intercomm, MPI_ERRORS_RETURN);
}

bool CheckCacheDirectories(const ServerSettings& settings, bool grcs);

// LRCS of a memory mode, at start: the rasters of a host are segments
// named by their keys alone, one namespace per host. Another LRCS of this
// job on the host, or another job's (this user's, or another user's, whose
// counters cannot be read), keeps the keys it makes first, and this one's
// workers render those alone. Said once, naming the other; the job goes
// on, since a cache is never the reason a job stops.
void SayWhoElseHoldsRastersHere(const ServerSettings& settings) {
  if ((settings.sharedRCMode & kMemoryBit) == 0) return;
  char host[kHostNameCapacity];
  int length = 0;
  GetHostName(host, &length);
  // This job's: the boards its servers publish as they start (both of two
  // LRCSs starting at once see the other's, or the second the first's).
  const GrcsOfJob published = PublishedGrcs();
  const int grcs = published.host == host ? published.pid : 0;  // a process of this host
  for (const int sibling : OtherServersOfThisJobHere(grcs)) {
    std::fprintf(stderr,
                 "Tessera: LRCS %d: another LRCS of this job (process %d) serves host %s too; in "
                 "sharing mode %d a host's rasters are named by their keys alone: a key the workers "
                 "of both use is kept by the LRCS whose worker makes it first, and the other's render "
                 "it alone (give a host one server line in a memory mode, or run a disk mode)\n",
                 lrcsNumber, sibling, host, settings.sharedRCMode);
    std::fflush(stderr);
    return;
  }
  std::set<int> runsSaid;  // one line per other job, by its launcher
  for (const ServerOfThisHost& other : ServersOfThisHost()) {
    if (other.sameJob || other.pid == grcs || (other.readable && !(other.lrcs && (other.mode & kMemoryBit) != 0)) ||
        (other.launcher != 0 && !runsSaid.insert(other.launcher).second)) {
      continue;
    }
    std::fprintf(stderr,
                 "Tessera: LRCS %d: a run of user %s (server process %d) %s rasters in shared memory "
                 "on host %s too, under the same names: a key both runs use is kept by the run that "
                 "makes it first, and the other's workers render it alone\n",
                 lrcsNumber, other.user.c_str(), other.pid, other.readable ? "keeps" : "may keep", host);
    std::fflush(stderr);
  }
}

void StartGrcs(const ServerSettings& settings, bool abortJob) {
  if (abortJob) MPI_Abort(MPI_COMM_WORLD, 0);

  // Rank 0 is the job's controller; without one there is nobody to start with.
  int worldSize = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
  if (worldSize < 2) {
    std::fputs("Tessera: the GRCS starts beside the job's controller: "
               "mpirun -n 1 TesseraController ... : -n 1 Tessera ...\n",
               stderr);
    std::fflush(stderr);
    startUpExitStatus = 1;
    throw 0;
  }

  std::int32_t mode = settings.sharedRCMode;
  MPI_Send(&mode, 1, MPI_INT, 0, TAG_STARTUP, MPI_COMM_WORLD);
  char host[kGrcsStartupTextChars] = {};
  char name[kHostNameCapacity];
  int length = 0;
  GetHostName(name, &length);
  std::memcpy(host, name, std::min<std::size_t>(length, sizeof(host) - 1));
  MPI_Send(host, kGrcsStartupTextChars, MPI_CHAR, 0, TAG_STARTUP, MPI_COMM_WORLD);
  std::int32_t workerLimit = ProcessorCount();
  MPI_Send(&workerLimit, 1, MPI_INT, 0, TAG_WORKER_LIMIT, MPI_COMM_WORLD);
  // Its directory, when it has a usable one: the controller stops the start
  // of a job whose mode needs one and has none.
  char directory[kGrcsStartupTextChars] = {};
  if (CheckCacheDirectories(settings, true) && (settings.sharedRCMode & kGlobalBit) != 0) {
    std::memcpy(directory, settings.grcsDir.data(),
                std::min<std::size_t>(settings.grcsDir.size(), sizeof(directory) - 1));
  }
  MPI_Send(directory, kGrcsStartupTextChars, MPI_CHAR, 0, TAG_GRCS_DIRECTORY, MPI_COMM_WORLD);

  char path[kGrcsStartupTextChars + 1] = {};
  MPI_Request pathRequest;
  MPI_Irecv(path, kGrcsStartupTextChars, MPI_CHAR, 0, TAG_STARTUP, MPI_COMM_WORLD, &pathRequest);
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Wait(&pathRequest, MPI_STATUS_IGNORE);

  // The controller waits in the collective spawns: a file that cannot be
  // read must end the whole job, not leave it hanging.
  if (!ReadWorkerConfiguration(path, workerLimit, /*quiet=*/false, settings.sharedRCMode,
                               (settings.sharedRCMode & kGlobalBit) != 0 ? settings.grcsDir : std::string())) {
    std::fputs("Tessera: the worker configuration file cannot be used; ending the job\n", stderr);
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  // Before the spawns: the LRCSs look for the board as they start.
  OpenServerBells(settings);
  // MPI takes the command from the controller, the spawns' root.
  const std::string self = SelfExecutablePath();
  for (SpawnEntry& entry : lrcsEntries) Spawn(self, entry, true);
  for (SpawnEntry& entry : workerEntries) Spawn(workerCommand, entry, false);

  int abortFlag = 0;
  bool flag = false;
  MPI_Recv(&flag, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  abortFlag = flag ? 1 : 0;
  if (abortFlag != 0) throw 0;
  std::fputs(" ********************* GLOBAL RASTER SERVER STARTED ************************* \n",
             stdout);
}

void StartLrcs(ServerSettings& settings) {
  MPI_Comm_set_errhandler(parentComm, MPI_ERRORS_RETURN);
  char name[kHostNameCapacity];
  int length = 0;
  GetHostName(name, &length);
  char host[kLrcsHostNameChars] = {};
  std::memcpy(host, name, std::min<std::size_t>(length, sizeof(host) - 1));
  MPI_Send(host, kLrcsHostNameChars, MPI_CHAR, 0, TAG_LRCS_HOST, parentComm);

  std::int32_t words[4] = {0, 0, -1, -1};
  MPI_Recv(words, kLrcsParamsChars, MPI_CHAR, 0, TAG_LRCS_PARAMS, parentComm, MPI_STATUS_IGNORE);
  lrcsNumber = words[1];
  settings.grcsRank = words[2];
  settings.anySourceChannel = words[3];

  OpenServerBells(settings);
  SayWhoElseHoldsRastersHere(settings);
  ConnectWorkerPorts(settings);
  std::printf(" ********************* LOCAL RASTER SERVER %d STARTED ************************ \n",
              lrcsNumber);
}

// Says once, at start, which cache directory of this server's mode is
// missing or cannot be written, and which option names it. False when one
// is: the server's start-up fails, and with it the job's, rather than every
// raster that needs the directory failing one by one.
bool CheckCacheDirectories(const ServerSettings& settings, bool grcs) {
  const std::int32_t mode = settings.sharedRCMode;
  const std::string server = grcs ? std::string("GRCS") : "LRCS " + std::to_string(lrcsNumber);
  bool usable = true;
  auto check = [&](const char* which, const std::string& dir, const char* option) {
    if (dir.empty()) {
      usable = false;
      ReportError("Tessera: %s: sharing mode %d needs a %s cache directory; name it with %s\n",
                  server.c_str(), mode, which, option);
    } else if (!DirectoryWritable(dir)) {
      usable = false;
      const int error = LastPlatformError();
      ReportError("Tessera: %s: the %s cache directory %s cannot be used (%s); make it before the "
                  "job starts or name another with %s\n",
                  server.c_str(), which, dir.c_str(), PlatformErrorText(error).c_str(), option);
    }
  };
  const bool global = (mode & kGlobalBit) != 0;
  // A directory given where the mode has no use for it is said to be unused,
  // once: the operator may have meant another mode.
  if (!global && !settings.grcsDir.empty()) {
    std::printf("Tessera: %s: -GRCSdir %s is not used in sharing mode %d, which has no global cache\n",
                server.c_str(), settings.grcsDir.c_str(), mode);
    std::fflush(stdout);
  }
  if (grcs) {
    if (global) check("global", settings.grcsDir, "-GRCSdir");
    return usable;
  }
  // The local directory keeps an LRCS's rasters on disk, and is where a
  // memory-only LRCS stages the files it copies to the global directory.
  const bool staging = global && (mode & kMemoryBit) != 0;
  if ((mode & kDiskBit) != 0 || staging) check("local", LocalRasterDirectory(settings), "-LRCSdir");
  if (global && (mode & (kMemoryBit | kDiskBit)) != 0) check("global", settings.grcsDir, "-GRCSdir");
  return usable;
}

}  // namespace

bool RoleKnown() { return roleKnown; }

bool LrcsStartFailed() { return lrcsStartFailed; }

std::int32_t StartUp(int& argc, char**& argv, ServerSettings& settings, bool abortJob) {
  // Every connection and every raster in flight keeps descriptors open, and
  // a login shell's soft limit (often 1024) is far below its hard one.
  const int raiseError = RaiseOpenFileLimit();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  if (provided != MPI_THREAD_MULTIPLE) {
    std::fputs("-channel mt must be specified to mpiexec\n", stderr);
    std::fflush(stderr);
    throw 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
  MPI_Comm_get_parent(&parentComm);
  roleKnown = true;

  if (isGRCS()) {
    StartGrcs(settings, abortJob);
  } else {
    StartLrcs(settings);
  }
  if (raiseError != 0) {
    const OpenFileLimits limits = CurrentOpenFileLimits();
    std::printf("Tessera: the limit of open files stays at %llu, below its hard limit %llu "
                "(error %d)\n",
                static_cast<unsigned long long>(limits.soft),
                static_cast<unsigned long long>(limits.hard), raiseError);
  }
  // The GRCS checked its directory before the spawns, and told the
  // controller.
  if (!isGRCS() && !CheckCacheDirectories(settings, false)) lrcsStartFailed = true;

  std::fputs(" **************************************************************************** \n",
             stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  BuildRequestDatatype();
  BuildControlDatatype();
  BuildNoticeDatatype();
  // The GRCS has no parent to report to.
  if (!isGRCS()) aliveSender.Start(parentComm);
  return lrcsNumber;
}

bool ExchangeInitStatus(bool failed) {
  if (initVerdict != -1) return initVerdict == 1;
  bool flag = failed;
  MPI_Send(&flag, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, parentComm);
  bool verdict = false;
  MPI_Recv(&verdict, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, parentComm, MPI_STATUS_IGNORE);
  initVerdict = verdict ? 1 : 0;
  return verdict;
}

}  // namespace tessera
