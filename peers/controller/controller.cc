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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/server_leftovers.h"
#include "common/server_settings.h"
#include "common/worker_configuration.h"
#include "peers/job_protocol.h"
#include "platform/process.h"
#include "platform/files.h"
#include "platform/self_path.h"
#include "platform/terminal.h"
#include "storage/raster_files.h"
#include "wire/bell_board.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"
#include "wire/wire_records.h"

namespace tessera {
namespace {

constexpr int kGrcsRank = 1;

// Exit statuses besides 0, 1 (the run did not do what it was asked: see its
// last lines) and 2 (a mistake on the command line).
constexpr int kStatusServerLost = 3;  // a server died or stopped; the job went on without it

// An LRCS sends an alive message every 5 seconds: one silent for two of
// those periods, and a little more, is given up.
constexpr std::chrono::seconds kAliveSilence{11};
// How long an LRCS may take over each step of its start-up before it counts
// as failed (it died, or cannot start): it accepts its workers meanwhile,
// who may take long to start on a loaded host.
constexpr int kStartPatience = 120;

const char* const kUsage =
    "Usage: mpirun -n 1 TesseraController [options] \\\n"
    "         : -n 1 Tessera -sharedRCmode N [...]\n"
    "\n"
    "Runs a Tessera job as its controller (rank 0 beside the GRCS).\n"
    "\n"
    "Options:\n"
    "  --config FILE        worker configuration file (required): server and\n"
    "                       worker lines\n"
    "  --server PATH        executable that server lines run (default: Tessera\n"
    "                       beside this program)\n"
    "  --grcs-dir DIR       the GRCS's -GRCSdir as the workers reach it, where\n"
    "                       mode-4 workers store rasters (default: the -GRCSdir of\n"
    "                       the workers' server line, else the GRCS's own, which it\n"
    "                       tells)\n"
    "  --jobs N             number of jobs to run, numbered 1..N (default 1)\n"
    "  --job-seconds S      with no workers: how long each job lasts (default 0)\n"
    "  --status-file FILE   write the run's exit status to FILE as it ends (mpirun\n"
    "                       --enable-recovery, which a run needs to outlive a\n"
    "                       crashed process, ends with 0 whatever this program\n"
    "                       returns)\n"
    "  --verbose            print every alive message of the LRCSs (by default only\n"
    "                       one that is not as expected; the count of each comes at\n"
    "                       the end)\n"
    "  --help               print this text\n"
    "  --version            print the version\n"
    "\n"
    "The document every job prints (pages are dealt round the workers):\n"
    "  --pages N            pages (default 24)\n"
    "  --objects-per-page N objects on each page (default 8)\n"
    "  --distinct-objects N different objects in the document (default 40)\n"
    "  --seed N             which document (default 1)\n"
    "  --render-ms N        time a worker takes to render one raster (default 0)\n"
    "\n"
    "Options for testing the servers:\n"
    "  --first-job-id I     the id job 1 has towards the servers, job n's is\n"
    "                       I + n - 1 (default 1; any number, negative ones too)\n"
    "  --worker-ids LIST    the ids the LRCSs know the workers by, in the order of\n"
    "                       the worker lines, separated by commas (default: each\n"
    "                       worker's position, 0 first); workers past the list get\n"
    "                       the numbers after its largest. The GRCS always knows a\n"
    "                       worker by its position, and so do this program's\n"
    "                       messages\n"
    "  --lrcs-numbers LIST  the numbers the LRCSs are given, in the order of the\n"
    "                       server lines, separated by commas, each at least 1\n"
    "                       (default: 1, 2, ...); LRCSs past the list get the\n"
    "                       numbers after its largest\n"
    "  --crash-worker N     kill worker N (by its process id) once it has made the\n"
    "                       requests --crash-after gives and committed to a\n"
    "                       raster, report the crash and have it restarted; needs\n"
    "                       mpirun --enable-recovery\n"
    "  --crash-after K      requests worker N makes before it is killed\n"
    "                       (default 20)\n"
    "  --report-crash-to-lrcs-first\n"
    "                       tell a crashed worker's LRCS before the GRCS (default:\n"
    "                       the GRCS first); a controller may tell them in either\n"
    "                       order\n"
    "  --any-source         let every LRCS take requests from any process (tag 23)\n"
    "  --probe-any-source K with --any-source: ask every LRCS for key K on tag 23\n"
    "                       from the controller, and print the answer\n"
    "  --abort-startup      send the GRCS the start-up abort flag (the failure\n"
    "                       path)\n"
    "  --fail-init          give every LRCS a failed initialisation verdict\n";

struct Options {
  std::string config;
  std::string server;
  int jobs = 1;
  std::int32_t firstJobId = 1;
  double jobSeconds = 0;
  int pages = 24;
  int objectsPerPage = 8;
  int distinctObjects = 40;
  int seed = 1;
  double renderMs = 0;
  std::string grcsDir;
  std::string probeKey;
  std::vector<std::int32_t> workerIds;
  std::vector<std::int32_t> lrcsNumbers;
  int crashWorker = -1;
  int crashAfter = 20;
  bool crashToLrcsFirst = false;
  bool anySource = false;
  bool abortStartup = false;
  bool failInit = false;
  std::string statusFile;
  bool verbose = false;
};

// The progress line of a job on a terminal: "job 2: 120 of 240 pages done",
// drawn in place once the job has run a second and erased before any other
// line is written. Nothing at all when standard output is not a terminal.
class ProgressLine {
 public:
  void Start(int job, int pages) {
    job_ = job;
    pages_ = pages;
    shownDone_ = -1;
    start_ = Clock::now();
  }
  void Update(int done) {
    if (!terminal_ || pages_ <= 0) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || done == shownDone_) return;
    if (shown_ && now - drawn_ < std::chrono::milliseconds(100)) return;
    std::printf("\r\033[KTesseraController: job %d: %d of %d pages done", job_, done, pages_);
    std::fflush(stdout);
    shown_ = true;
    shownDone_ = done;
    drawn_ = now;
  }
  void Erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    shown_ = false;
    shownDone_ = -1;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const bool terminal_ = StandardOutputIsTerminal();
  bool shown_ = false;
  int job_ = 0;
  int pages_ = 0;
  int shownDone_ = -1;
  Clock::time_point start_;
  Clock::time_point drawn_;
};

ProgressLine progress;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  progress.Erase();
  std::printf("TesseraController: ");
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// "3,7,12": distinct numbers from `low` to 2^31 - 1, for `option`; exits
// with 2 on anything else.
std::vector<std::int32_t> ParseNumberList(const char* option, const std::string& text, long low) {
  std::vector<std::int32_t> ids;
  std::set<std::int32_t> seen;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(part.c_str(), &end, 10);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || *end != '\0' ||
        errno != 0 || id < low || id > INT32_MAX || !seen.insert(static_cast<std::int32_t>(id)).second) {
      std::fprintf(stderr,
                   "TesseraController: %s takes distinct numbers from %ld to %d separated "
                   "by commas, not \"%s\"\n",
                   option, low, INT32_MAX, text.c_str());
      std::exit(2);
    }
    ids.push_back(static_cast<std::int32_t>(id));
    if (comma == std::string::npos) return ids;
    at = comma + 1;
  }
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
    } else if (arg == "--version") {
      std::printf("TesseraController %s\n", TESSERA_VERSION);
      std::exit(0);
    } else if (arg == "--config") {
      o.config = value(i);
    } else if (arg == "--server") {
      o.server = value(i);
    } else if (arg == "--jobs") {
      o.jobs = static_cast<int>(number("--jobs", value(i), 0));
    } else if (arg == "--first-job-id") {
      const char* text = value(i);
      char* end = nullptr;
      errno = 0;
      const long id = std::strtol(text, &end, 10);
      if (end == text || *end != '\0' || errno != 0 || id < INT32_MIN || id > INT32_MAX) {
        std::fprintf(stderr, "TesseraController: --first-job-id takes a whole number, not \"%s\"\n", text);
        std::exit(2);
      }
      o.firstJobId = static_cast<std::int32_t>(id);
    } else if (arg == "--job-seconds") {
      o.jobSeconds = number("--job-seconds", value(i), 0);
    } else if (arg == "--pages") {
      o.pages = static_cast<int>(number("--pages", value(i), 0));
    } else if (arg == "--objects-per-page") {
      o.objectsPerPage = static_cast<int>(number("--objects-per-page", value(i), 0));
    } else if (arg == "--distinct-objects") {
      o.distinctObjects = static_cast<int>(number("--distinct-objects", value(i), 1));
    } else if (arg == "--seed") {
      o.seed = static_cast<int>(number("--seed", value(i), 0));
    } else if (arg == "--worker-ids") {
      o.workerIds = ParseNumberList("--worker-ids", value(i), 0);
    } else if (arg == "--lrcs-numbers") {
      o.lrcsNumbers = ParseNumberList("--lrcs-numbers", value(i), 1);
    } else if (arg == "--crash-worker") {
      o.crashWorker = static_cast<int>(number("--crash-worker", value(i), 0));
    } else if (arg == "--report-crash-to-lrcs-first") {
      o.crashToLrcsFirst = true;
    } else if (arg == "--crash-after") {
      o.crashAfter = static_cast<int>(number("--crash-after", value(i), 1));
    } else if (arg == "--render-ms") {
      o.renderMs = number("--render-ms", value(i), 0);
    } else if (arg == "--probe-any-source") {
      o.probeKey = value(i);
      if (o.probeKey.empty() || o.probeKey.size() >= kKeyHashSize) {
        std::fprintf(stderr, "TesseraController: --probe-any-source takes a key of 1 to 35 characters\n");
        std::exit(2);
      }
    } else if (arg == "--grcs-dir") {
      const char* dir = value(i);
      if (!ApplyDirectoryRule(dir, &o.grcsDir)) {
        std::fprintf(stderr, "TesseraController: --grcs-dir \"%s\" is no usable directory\n", dir);
        std::exit(2);
      }
    } else if (arg == "--status-file") {
      o.statusFile = value(i);
    } else if (arg == "--verbose") {
      o.verbose = true;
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
  if (std::int64_t{o.firstJobId} + o.jobs - 1 > INT32_MAX) {
    std::fprintf(stderr, "TesseraController: --first-job-id %d leaves no id for job %d\n", o.firstJobId, o.jobs);
    std::exit(2);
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

// Writes `status` and a newline to `path`, when one was given. A run that
// cannot say how it ended says so on standard error.
void WriteStatusFile(const std::string& path, int status) {
  if (path.empty()) return;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || std::fprintf(file, "%d\n", status) < 0 || std::fclose(file) != 0) {
    std::fprintf(stderr, "TesseraController: cannot write the status file %s: %s\n", path.c_str(),
                 std::strerror(errno));
  }
}

// One LRCS as the controller sees it.
struct Lrcs {
  int number = 0;
  MPI_Comm comm = MPI_COMM_NULL;  // the spawn intercommunicator; the LRCS is remote rank 0
  std::string host;
  bool serving = false;  // passed its start-up and serves requests
  int aliveMessages = 0;
  std::vector<std::int32_t> workerIds;
  // Its bell board's controller slot, when it runs on this host: rung
  // after each command, so that the LRCS need not poll for commands.
  std::shared_ptr<BellLine> bell;
  int pid = 0;  // its process, when it runs on this host (its bell board says)
  std::chrono::steady_clock::time_point lastAlive;  // its last alive message
  std::string lost;  // why it was given up (died, stopped answering); empty while it serves
  int start = 0;     // 0: started with the job; n: the n-th started in a lost one's place
  bool everLost = false;
  bool silentAtStart = false;  // said nothing within kStartPatience at the job's start
  std::chrono::steady_clock::time_point lostAt;
};

class Controller {
 public:
  explicit Controller(Options options) : o_(std::move(options)) {}

  int Run() {
    StartGrcs();
    Spawn();
    // With the global cache the GRCS keeps rasters in its directory (in mode
    // 4 the workers store them there): without a usable one, which it has
    // named, nothing can run.
    if ((mode_ & kGlobalBit) != 0 && grcsDirectory_.empty()) {
      startFailure_ = "sharing mode " + std::to_string(mode_) +
                      " needs the GRCS's global cache directory, and the GRCS has no usable one "
                      "(its message above says why); give it -GRCSdir";
    }
    bool abortFlag = o_.abortStartup || !startFailure_.empty();
    MPI_Send(&abortFlag, 1, MPI_CXX_BOOL, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD);
    grcsServing_ = !abortFlag;
    if (grcsServing_) grcsBell_ = BellLine::Take(kGrcsBellService, BellTag(ControllerBellTag(-1)));
    if (grcsBell_) grcsPid_ = grcsBell_->serverProcess();
    const bool verdict = abortFlag || o_.failInit;
    jobs_ = verdict ? 0 : o_.jobs;
    AssignWorkers();
    for (Lrcs& lrcs : lrcs_) ConnectLrcs(lrcs);
    for (std::size_t j = 0; j < workerEntries.size(); ++j) {
      if (workerEntries[j].intercomm != MPI_COMM_NULL) SendAssignment(j, 1);
    }
    SettleLrcs(verdict);
    if (!o_.probeKey.empty()) ProbeAnySource();
    // Every worker is connected now: they begin together.
    for (std::size_t j = 0; j < workerEntries.size(); ++j) {
      if (workerEntries[j].intercomm == MPI_COMM_NULL) continue;
      ReceiveHello(j);
      MPI_Send(&jobs_, 1, MPI_INT, 0, job::TAG_START, workerEntries[j].intercomm);
    }

    bool allMadeOnce = true;
    // The workers go on to the next job as soon as they have reported.
    auto jobStarted = std::chrono::steady_clock::now();
    for (int job = 1; job <= jobs_; ++job) {
      if (workerEntries.empty()) {
        Pause(o_.jobSeconds);
      } else {
        allMadeOnce = CollectReports(job) && allMadeOnce;
        const auto reported = std::chrono::steady_clock::now();
        Say("job %d: the workers took %.3f s", job,
            std::chrono::duration<double>(reported - jobStarted).count());
        jobStarted = reported;
      }
      SendControl(kCommandJobEnd, o_.firstJobId + job - 1);
      Say("job %d ended", job);
    }
    Pause(0);
    SendControl(kCommandShutdown, 0);
    shutDown_ = true;
    TellWorkersTheRunIsOver();
    for (Lrcs& lrcs : lrcs_) {
      Say("LRCS %d sent %d alive messages", lrcs.number, lrcs.aliveMessages);
    }
    if (!workerEntries.empty() && jobs_ > 0) {
      PrintSummaryTable();
      Say("summary: %d jobs, %d workers: %s", jobs_, static_cast<int>(workerEntries.size()),
          Totals(total_).c_str());
      if (total_.aborted > 0) Say("%s", WhyAlone(total_).c_str());
      Say("every raster was made once in its job: %s", allMadeOnce ? "yes" : "NO");
    }
    EndLostServers();
    ClearAfterLostServers();
    Finish();
    Say("run ended");
    // The status says whether the job did what it was asked: every raster
    // made once, through the cache, and every one as it was made.
    std::string failed;
    if (!allMadeOnce) failed = "rasters were made more than once, or outside the cache (see above)";
    if (total_.verifyFailures > 0) {
      failed = std::to_string(static_cast<long long>(total_.verifyFailures)) +
               " rasters read were not as made";
    }
    if (!lostServers_.empty()) {
      std::string all;
      for (const std::string& text : lostServers_) all += (all.empty() ? "" : "; ") + text;
      Say("the run ends with status %d: a server was lost: %s", kStatusServerLost, all.c_str());
      WriteStatusFile(o_.statusFile, kStatusServerLost);
      if (crashed_ && grcsServing_) LeaveThroughGrcsAbort();
      return kStatusServerLost;
    }
    if (!failed.empty() && !crashed_) {
      Say("the run ends with status 1: %s", failed.c_str());
      return 1;
    }
    if (!startFailure_.empty()) {
      Say("nothing was run: %s", startFailure_.c_str());
      return 1;
    }
    if (crashed_) {
      // The GRCS's abort ends this process with status 0, which is the
      // run's: the worker was brought back.
      WriteStatusFile(o_.statusFile, 0);
      LeaveThroughGrcsAbort();
      return 1;
    }
    return 0;
  }

  // After a worker crash the GRCS ends the job with a barrier and an
  // abort, which ends this process too: the bells are let go first.
  void LeaveThroughGrcsAbort() {
    grcsBell_.reset();
    for (Lrcs& lrcs : lrcs_) lrcs.bell.reset();
    std::fflush(stdout);
    MPI_Barrier(MPI_COMM_WORLD);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    Say("the GRCS did not end the job after the crash");
  }

  // After the run, once the processes of this host have ended: what the
  // lost servers would have removed. The GRCS deletes the global cache's
  // rasters at the ends of jobs, or keeps them through its database file;
  // a dead one did neither, and files no database file names would only
  // stand in the way of the next run's copies: the rasters made in the run
  // go. What dead servers of this host left in /dev/shm goes too.
  void ClearAfterLostServers() {
    if (lostServers_.empty()) return;
    AwaitLocalWorkers();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const Lrcs& lrcs : lrcs_) {
      while (lrcs.pid > 0 && ProcessRunning(lrcs.pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    int removed = 0;
    if (grcsLost_ && (mode_ & kGlobalBit) != 0) {
      for (const std::string& directory : JobDirectories(/*local=*/false)) {
        for (const auto& made : madeInRun_) removed += RemoveRasters(directory, made.second);
      }
    }
    // A server started in a lost one's place deletes what it made itself;
    // what the lost one had made in its last job, the new one never knew.
    for (std::size_t i = 0; i < lrcs_.size(); ++i) {
      if (lrcs_[i].everLost) removed += RemoveRastersOf(i);
    }
    // A server killed while it wrote or copied a file left it under its
    // private name, in any directory of the job.
    for (const std::string& directory : JobDirectories(/*local=*/true)) {
      removed += RemovePrivateFilesOfDeadProcesses(directory);
    }
    if (removed > 0) Say("%d raster files the lost servers left in the cache directories were removed", removed);
    const int reclaimed = ReclaimWhatDeadServersLeft();
    if (reclaimed > 0) Say("%d shared-memory segments the lost servers left on this host were removed", reclaimed);
  }

  // The job's global directories (the GRCS's and the server lines'), and
  // with `local` the server lines' local ones too; none empty.
  std::set<std::string> JobDirectories(bool local) const {
    std::set<std::string> directories;
    if (!o_.grcsDir.empty()) directories.insert(o_.grcsDir);
    for (const SpawnEntry& server : lrcsEntries) {
      std::string localDir = kDefaultLocalDirectory, global;
      DirectoriesOf(server, &localDir, &global);
      if (local) directories.insert(localDir);
      if (!global.empty()) directories.insert(global);
    }
    return directories;
  }

  // Removes the files of `keys` from `directory`; returns how many went.
  static int RemoveRasters(const std::string& directory, const std::set<std::string>& keys) {
    int removed = 0;
    for (const std::string& key : keys) {
      removed += DeleteFileAt(RasterFileName(directory, key)) ? 1 : 0;
      removed += DeleteFileAt(MpaFileName(directory, key)) ? 1 : 0;
    }
    return removed;
  }

  // A lost LRCS of a disk mode leaves in its directory the rasters its
  // workers made: they go. Returns how many files went.
  // A server line with -noDel keeps its rasters through its database file:
  // nothing of it is removed. In mode 5 the directory only stages the
  // copies to the global one, which are never kept: a killed LRCS's staged
  // files go whatever the line says.
  int RemoveRastersOf(std::size_t i) {
    const bool staging = mode_ == M_LRCS_AND_GRCS;
    if (mode_ == GRCS || ((mode_ & kDiskBit) == 0 && !staging) || i >= lrcsEntries.size()) return 0;
    const std::vector<std::string>& argv = lrcsEntries[i].argv;
    if (!staging && std::find(argv.begin(), argv.end(), "-noDel") != argv.end()) return 0;
    std::string local = kDefaultLocalDirectory, global;
    DirectoriesOf(lrcsEntries[i], &local, &global);
    const auto made = madeInRun_.find(static_cast<int>(i));
    return made == madeInRun_.end() ? 0 : RemoveRasters(local, made->second);
  }

  // A server given up while still running (stopped) would keep the run
  // from ending: the ones of this host are ended.
  void EndLostServers() {
    for (const Lrcs& lrcs : lrcs_) {
      if (lrcs.lost.empty() || lrcs.pid <= 0 || ProcessGone(lrcs.pid)) continue;
      if (KillProcess(lrcs.pid)) Say("LRCS %d (process %d), given up, was ended", lrcs.number, lrcs.pid);
    }
  }

  // True when the GRCS died during the run.
  bool grcsLost() const { return grcsLost_; }

  // A status other than 0 makes mpirun end every process of the job that
  // still runs: called after MPI_Finalize (which returns once every process
  // has reached its own), it waits for the workers of this host to have
  // ended, so that none is cut short in its last steps, its records left.
  void AwaitLocalWorkers() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int pid : workerPids_) {
      while (pid > 0 && ProcessRunning(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // The servers end their run before their MPI_Finalize; what follows it
    // is short.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

 private:
  void StartGrcs() {
    std::int32_t mode = 0;
    MPI_Recv(&mode, 1, MPI_INT, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    mode_ = mode;
    char host[kGrcsStartupTextChars + 1] = {};
    MPI_Recv(host, kGrcsStartupTextChars, MPI_CHAR, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    Say("GRCS on %s, sharing mode %d", host, mode);
    Say("the servers' live counters: TesseraStat --watch, on each host of the job");
    // The GRCS decides how many workers the file gives; this side's spawns
    // must match its, whatever this host has.
    MPI_Recv(&workerLimit_, 1, MPI_INT, kGrcsRank, TAG_WORKER_LIMIT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    // Where the GRCS keeps rasters: where workers of mode 4 store them,
    // unless --grcs-dir names the same directory by another path.
    char directory[kGrcsStartupTextChars + 1] = {};
    MPI_Recv(directory, kGrcsStartupTextChars, MPI_CHAR, kGrcsRank, TAG_GRCS_DIRECTORY, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    grcsDirectory_ = directory;
    if (o_.grcsDir.empty()) o_.grcsDir = grcsDirectory_;
    char path[kGrcsStartupTextChars] = {};
    std::memcpy(path, o_.config.c_str(), o_.config.size());
    MPI_Send(path, kGrcsStartupTextChars, MPI_CHAR, kGrcsRank, TAG_STARTUP, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  // The same spawns as the GRCS, from the same file, read the same way.
  void Spawn() {
    if (!ReadWorkerConfiguration(o_.config, workerLimit_, /*quiet=*/true, mode_)) {
      Say("the worker configuration file %s cannot be used; the GRCS ends the job",
          o_.config.c_str());
      // The GRCS aborts the job; wait for it rather than race it.
      MPI_Barrier(MPI_COMM_WORLD);
      std::exit(1);
    }
    // A line that could not be started ends the job at its start: a
    // server's workers would wait for it, and the pages of a worker would
    // be printed by nobody.
    for (SpawnEntry& entry : lrcsEntries) {
      if (!SpawnOne(o_.server, entry, true) && startFailure_.empty()) {
        startFailure_ = SpawnFailure(entry, o_.server, true);
      }
    }
    for (SpawnEntry& entry : workerEntries) {
      if (!SpawnOne(workerCommand, entry, false) && startFailure_.empty()) {
        startFailure_ = SpawnFailure(entry, workerCommand, false);
      }
    }
    // LRCS i is the one of server line i whatever its number (the
    // controller chooses them): the GRCS is told of it by that position.
    std::int64_t next = 1;
    for (std::int32_t number : o_.lrcsNumbers) next = std::max<std::int64_t>(next, std::int64_t{number} + 1);
    for (std::size_t i = 0; i < lrcsEntries.size(); ++i) {
      Lrcs lrcs;
      lrcs.number = i < o_.lrcsNumbers.size() ? o_.lrcsNumbers[i]
                                              : static_cast<int>(std::min<std::int64_t>(next++, INT32_MAX));
      lrcs.comm = lrcsEntries[i].intercomm;
      lrcs_.push_back(std::move(lrcs));
    }
  }

  // True when the spawn succeeded. A failure is said at once, with the line
  // it came from (`server`: a server line): Open MPI may end the whole job
  // right after a spawn it could not place.
  bool SpawnOne(const std::string& command, SpawnEntry& entry, bool server) {
    std::vector<char*> argv = entry.SpawnArgv();
    entry.intercomm = MPI_COMM_NULL;
    const bool spawned = MPI_Comm_spawn(command.c_str(), argv.data(), 1, entry.info, 0, MPI_COMM_WORLD,
                                        &entry.intercomm, &entry.spawnError) == MPI_SUCCESS &&
                         entry.intercomm != MPI_COMM_NULL;
    if (!spawned) {
      Say("spawning %s failed with error %d", command.c_str(), entry.spawnError);
      Say("%s", SpawnFailure(entry, command, server).c_str());
    }
    if (entry.intercomm != MPI_COMM_NULL) MPI_Comm_set_errhandler(entry.intercomm, MPI_ERRORS_RETURN);
    return spawned;
  }

  // Worker j gets the id --worker-ids gives it (by default j, its slot at
  // the GRCS) and the LRCS of the server line before it in the file (the
  // first one when none came before).
  void AssignWorkers() {
    ids_ = o_.workerIds;
    std::int64_t next = 0;
    for (std::int32_t id : ids_) next = std::max<std::int64_t>(next, std::int64_t{id} + 1);
    while (ids_.size() < workerEntries.size()) {
      if (next > INT32_MAX) {
        Say("--worker-ids leaves no number for worker %d; the job goes on without it",
            static_cast<int>(ids_.size()));
        ids_.push_back(-1);
      } else {
        ids_.push_back(static_cast<std::int32_t>(next++));
      }
    }
    for (std::size_t j = 0; j < workerEntries.size(); ++j) {
      int lrcs = -1;
      if (mode_ != GRCS && !lrcs_.empty()) lrcs = std::max(workerEntries[j].precedingServer, 0);
      // A worker that was never spawned must not be waited for: not by its
      // LRCS, which would wait in the accept for ever, nor at a job's end.
      if (workerEntries[j].intercomm == MPI_COMM_NULL) {
        Say("worker %d did not start; the job goes on without it", static_cast<int>(j));
        lrcs = -1;
      }
      if (ids_[j] < 0) lrcs = -1;
      workerLrcs_.push_back(lrcs);
      if (lrcs >= 0) lrcs_[lrcs].workerIds.push_back(ids_[j]);
    }
    if (mode_ != GRCS && lrcs_.empty() && !workerEntries.empty()) {
      Say("sharing mode %d needs a server line for the workers; they render everything alone", mode_);
    }
  }

  void ConnectLrcs(Lrcs& lrcs) {
    char host[kLrcsHostNameChars + 1] = {};
    if (!ReceiveWithin(host, kLrcsHostNameChars, MPI_CHAR, TAG_LRCS_HOST, lrcs.comm, kStartPatience)) {
      Say("LRCS %d did not say where it runs within %d s: it counts as failed", lrcs.number, kStartPatience);
      lrcs.silentAtStart = true;
      return;
    }
    lrcs.host = host;
    const std::int32_t words[4] = {0, lrcs.number, kGrcsRank, o_.anySource ? 0 : -1};
    MPI_Send(words, kLrcsParamsChars, MPI_CHAR, 0, TAG_LRCS_PARAMS, lrcs.comm);
    for (std::int32_t id : lrcs.workerIds) MPI_Send(&id, 1, MPI_INT, 0, TAG_WORKER_IDS, lrcs.comm);
    const std::int32_t end = -1;
    MPI_Send(&end, 1, MPI_INT, 0, TAG_WORKER_IDS, lrcs.comm);
  }

  // The server line's own directories, read as the LRCS reads them.
  static void DirectoriesOf(const SpawnEntry& server, std::string* local, std::string* global) {
    for (std::size_t i = 0; i + 1 < server.argv.size(); ++i) {
      if (server.argv[i] == "-LRCSdir") ApplyDirectoryRule(server.argv[i + 1].c_str(), local);
      if (server.argv[i] == "-GRCSdir") ApplyDirectoryRule(server.argv[i + 1].c_str(), global);
    }
  }

  // Worker j's assignment; it starts with job `firstJob`.
  void SendAssignment(std::size_t j, int firstJob) {
    job::Assignment a{};
    a.firstJob = firstJob;
    a.firstJobId = o_.firstJobId;
    if (static_cast<int>(j) == o_.crashWorker && !crashed_) a.crashAfterRequests = o_.crashAfter;
    // Mode 4 has no LRCS: the GRCS knows its workers by position alone.
    a.workerId = mode_ == GRCS ? static_cast<std::int32_t>(j) : ids_[j];
    a.position = static_cast<std::int32_t>(j);
    a.workerCount = static_cast<std::int32_t>(workerEntries.size());
    a.grcsRank = kGrcsRank;
    a.sharedRCMode = mode_;
    a.pages = o_.pages;
    a.objectsPerPage = o_.objectsPerPage;
    a.distinctObjects = o_.distinctObjects;
    a.seed = o_.seed;
    a.renderMicros = static_cast<std::int32_t>(o_.renderMs * 1000);
    std::string local = kDefaultLocalDirectory;
    std::string global = o_.grcsDir;
    const int lrcs = workerLrcs_[j];
    if (mode_ == GRCS) {
      a.lrcsNumber = 0;
    } else if (lrcs < 0) {
      a.lrcsNumber = -1;
    } else {
      a.lrcsNumber = lrcs_[lrcs].number;
      std::snprintf(a.lrcsHost, sizeof(a.lrcsHost), "%s", lrcs_[lrcs].host.c_str());
      std::string lineGlobal;
      DirectoriesOf(lrcsEntries[lrcs], &local, &lineGlobal);
      if (!lineGlobal.empty()) global = lineGlobal;
    }
    std::snprintf(a.localDir, sizeof(a.localDir), "%s", local.c_str());
    std::snprintf(a.globalDir, sizeof(a.globalDir), "%s", global.c_str());
    MPI_Send(&a, sizeof(a), MPI_BYTE, 0, job::TAG_ASSIGNMENT, workerEntries[j].intercomm);
  }

  // A request from a process that is no connected worker: the controller.
  void ProbeAnySource() {
    for (Lrcs& lrcs : lrcs_) {
      if (!lrcs.serving) continue;
      RasterRequest r{};
      std::memcpy(r.keyHash, o_.probeKey.data(), o_.probeKey.size());
      r.requestType = ACQUIRE;
      r.jobId = 1;
      r.xObjNum = 42;
      r.workerRank = 0;
      MPI_Send(&r, 1, requestDatatype, 0, TAG_ANY_SOURCE_REQUEST, lrcs.comm);
      MPI_Status status;
      for (;;) {  // whatever tag the answer comes on; alive messages aside
        MPI_Probe(0, MPI_ANY_TAG, lrcs.comm, &status);
        if (status.MPI_TAG != TAG_ALIVE) break;
        DrainAliveMessages();
      }
      MPI_Recv(&r, 1, requestDatatype, 0, status.MPI_TAG, lrcs.comm, &status);
      const std::uint32_t code = static_cast<std::uint32_t>(r.requestType);
      Say("LRCS %d answered the any-source request with %s on tag %d, xObjNum %d", lrcs.number,
          code < kRequestTypeCount ? kRequestTypeNames[code] : "?", status.MPI_TAG, r.xObjNum);
    }
  }

  static std::string Totals(const job::Report& r) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "%lld objects, %lld rasters made (%lld again after a failed maker), %lld read "
                  "from memory, %lld read from disk, %lld rendered alone after ABORT, %lld "
                  "verification failures, %.3f s waiting, slowest answer %.3f ms",
                  static_cast<long long>(r.objects), static_cast<long long>(r.made),
                  static_cast<long long>(r.remade),
                  static_cast<long long>(r.fromMemory), static_cast<long long>(r.fromDisk),
                  static_cast<long long>(r.aborted), static_cast<long long>(r.verifyFailures),
                  r.waitMicros / 1e6, r.slowestMicros / 1e3);
    return text;
  }

  // Why objects were rendered alone: whose refusal, and what stopped the
  // workers that could not store a raster.
  std::string WhyAlone(const job::Report& r) const {
    const long long refused = r.refused;
    const long long unstored = r.unstored;
    const long long unserved = std::max<long long>(r.aborted - refused - unstored, 0);
    std::string text = std::to_string(static_cast<long long>(r.aborted)) +
                       " objects rendered alone, outside the cache:";
    const char* sep = " ";
    if (refused > 0) {
      text += sep + std::to_string(refused) +
              " whose commitment was answered ABORT (refused by their server for its memory "
              "budget -maxsharedrastercache, which it says, or the raster "
              "they waited for was aborted by its maker or could not be loaded)";
      sep = "; ";
    }
    if (unstored > 0) {
      const bool memory = mode_ != GRCS && (mode_ & 1) != 0;
      std::string why = r.storeError != 0 ? std::strerror(static_cast<int>(r.storeError)) : "failed";
      if (r.storeError == ENOSPC) why = memory ? "a full /dev/shm" : "a full disk";
      if (r.storeError == EMFILE || r.storeError == ENFILE) why = "open files ran out";
      text += sep + std::to_string(unstored) + " not stored by the worker that made them (" +
              (memory ? "in shared memory" : "in a cache directory") + ": " + why + ")";
      sep = "; ";
    }
    if (unserved > 0) text += sep + std::to_string(unserved) + " with no server to ask";
    return text;
  }

  // The jobs' counts as a table, one row per job and one for the run.
  void PrintSummaryTable() const {
    static const char* const kHeads[] = {"job",  "objects", "made",  "again",    "twice",
                                         "memory", "disk",  "alone", "failures", "wait s"};
    std::string text = "TesseraController: summary\n";
    auto row = [&](const std::string& name, const job::Report& r, int twice) {
      char line[256];
      std::snprintf(line, sizeof(line), "  %5s %8lld %6lld %6lld %6d %7lld %6lld %6lld %9lld %8.3f\n",
                    name.c_str(), static_cast<long long>(r.objects), static_cast<long long>(r.made),
                    static_cast<long long>(r.remade), twice, static_cast<long long>(r.fromMemory),
                    static_cast<long long>(r.fromDisk), static_cast<long long>(r.aborted),
                    static_cast<long long>(r.verifyFailures), r.waitMicros / 1e6);
      text += line;
    };
    char head[256];
    std::snprintf(head, sizeof(head), "  %5s %8s %6s %6s %6s %7s %6s %6s %9s %8s\n", kHeads[0],
                  kHeads[1], kHeads[2], kHeads[3], kHeads[4], kHeads[5], kHeads[6], kHeads[7],
                  kHeads[8], kHeads[9]);
    text += head;
    int twice = 0;
    for (const JobRow& r : jobRows_) {
      row(std::to_string(r.job), r.counts, r.twice);
      twice += r.twice;
    }
    row("all", total_, twice);
    text +=
        "  made: rasters made for the cache; again: of those, made after their maker failed;\n"
        "  twice: rasters made more than once in the job; memory, disk: rasters read from shared\n"
        "  memory or a cache directory; alone: objects rendered alone after ABORT; failures:\n"
        "  rasters whose bytes were not as made; wait s: time the workers waited for answers\n";
    progress.Erase();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

  // Takes in the workers' page messages for the progress line.
  void DrainPagesDone() {
    for (const SpawnEntry& entry : workerEntries) {
      if (entry.intercomm == MPI_COMM_NULL) continue;
      for (;;) {
        int flag = 0;
        MPI_Iprobe(0, job::TAG_PAGE_DONE, entry.intercomm, &flag, MPI_STATUS_IGNORE);
        if (!flag) break;
        std::int32_t done[2] = {0, 0};
        MPI_Recv(done, 2, MPI_INT, 0, job::TAG_PAGE_DONE, entry.intercomm, MPI_STATUS_IGNORE);
        pagesDone_[done[0]].insert(done[1]);
      }
    }
  }

  // Waits for every worker's report of `job`; true when no key was made
  // twice in it.
  bool CollectReports(int job) {
    progress.Start(job, o_.pages);
    job::Report sum{};
    // Without the global cache each LRCS keeps its own rasters, so a key is
    // made once per LRCS; with it, or with the GRCS alone, once in the job.
    const bool jobWide = mode_ == GRCS || (mode_ & 4) != 0;
    std::map<std::pair<int, std::string>, int> made;
    std::vector<bool> reported(workerEntries.size(), false);
    int idle = 0;
    std::size_t missing = 0;
    for (std::size_t j = 0; j < workerEntries.size(); ++j) {
      if (workerEntries[j].intercomm == MPI_COMM_NULL) {
        reported[j] = true;
      } else {
        ++missing;
      }
    }
    while (missing > 0) {
      bool any = false;
      for (std::size_t j = 0; j < workerEntries.size(); ++j) {
        if (reported[j]) continue;
        int flag = 0;
        if (static_cast<int>(j) == o_.crashWorker && !crashed_) {
          MPI_Iprobe(0, job::TAG_CRASH_POINT, workerEntries[j].intercomm, &flag, MPI_STATUS_IGNORE);
          if (flag) {
            CrashAndRestart(j, job);
            any = true;
            continue;
          }
        }
        MPI_Iprobe(0, job::TAG_REPORT, workerEntries[j].intercomm, &flag, MPI_STATUS_IGNORE);
        if (!flag) continue;
        job::Report r{};
        MPI_Recv(&r, job::kReportWordsWithTimes, MPI_LONG_LONG, 0, job::TAG_REPORT, workerEntries[j].intercomm,
                 MPI_STATUS_IGNORE);
        MPI_Status status;
        MPI_Probe(0, job::TAG_MADE_KEYS, workerEntries[j].intercomm, &status);
        int length = 0;
        MPI_Get_count(&status, MPI_CHAR, &length);
        std::string keys(static_cast<std::size_t>(length), '\0');
        MPI_Recv(&keys[0], length, MPI_CHAR, 0, job::TAG_MADE_KEYS, workerEntries[j].intercomm,
                 MPI_STATUS_IGNORE);
        for (std::size_t at = 0, end; (end = keys.find('\n', at)) != std::string::npos; at = end + 1) {
          ++made[{jobWide ? 0 : workerLrcs_[j], keys.substr(at, end - at)}];
          madeInRun_[workerLrcs_[j]].insert(keys.substr(at, end - at));
        }
        Add(&sum, r);
        // A worker that reported has done all its pages, whatever their
        // messages say so far.
        for (int page = static_cast<int>(j); page < o_.pages;
             page += static_cast<int>(workerEntries.size())) {
          pagesDone_[job].insert(page);
        }
        reported[j] = true;
        --missing;
        any = true;
      }
      DrainPagesDone();
      progress.Update(static_cast<int>(pagesDone_[job].size()));
      if (!any) {
        DrainAliveMessages();
        if (++idle % 20 == 0) {
          WatchServers(job);
          RestartDeadWorkers(job, reported);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    DrainPagesDone();
    pagesDone_.erase(job);
    int twice = 0;
    for (const auto& entry : made) twice += entry.second > 1 ? 1 : 0;
    Add(&total_, sum);
    jobRows_.push_back(JobRow{job, sum, twice});
    Say("job %d: %s", job, Totals(sum).c_str());
    Say("job %d: %d rasters made, %d of them more than once", job, static_cast<int>(made.size()), twice);
    // Only the workers that tell where their time went.
    if (sum.bytesMade + sum.bytesRead > 0) {
      Say("job %d: the workers spent %.3f s rendering, %.3f s storing, %.3f s reading and %.3f s verifying "
          "rasters, and %.3f s waiting for answers; %.1f MiB made, %.1f MiB read",
          job, sum.renderMicros / 1e6, sum.storeMicros / 1e6, sum.readMicros / 1e6, sum.verifyMicros / 1e6,
          sum.waitMicros / 1e6, sum.bytesMade / 1048576.0, sum.bytesRead / 1048576.0);
    }
    if (sum.aborted > 0) Say("job %d: %s", job, WhyAlone(sum).c_str());
    // An object rendered alone is its raster made outside the cache, once
    // more than the cache needed.
    return twice == 0 && sum.aborted == 0;
  }

  // Where worker j runs, as it reports once connected.
  void ReceiveHello(std::size_t j) {
    job::Hello hello{};
    MPI_Recv(&hello, sizeof(hello), MPI_BYTE, 0, job::TAG_HELLO, workerEntries[j].intercomm,
             MPI_STATUS_IGNORE);
    hello.host[sizeof(hello.host) - 1] = '\0';
    char host[kHostNameCapacity];
    int length = 0;
    GetHostName(host, &length);
    workerPids_.resize(workerEntries.size(), 0);
    // Only a worker of this host can be watched through its process id.
    workerPids_[j] = std::string(hello.host) == host ? hello.pid : 0;
  }

  // Every worker that still runs may disconnect now. A send to a worker
  // that died after its last report would wait for ever (and so would the
  // others, for their word, and their LRCS for them): it is not sent, and
  // no send is waited for longer than a few seconds.
  void TellWorkersTheRunIsOver() {
    std::vector<MPI_Request> sends;
    for (std::size_t j = 0; j < workerEntries.size(); ++j) {
      if (workerEntries[j].intercomm == MPI_COMM_NULL) continue;
      if (j < workerPids_.size() && workerPids_[j] > 0 && !ProcessRunning(workerPids_[j])) {
        Say("worker %d (process %d) ended after its last report", static_cast<int>(j), workerPids_[j]);
        continue;
      }
      sends.push_back(MPI_REQUEST_NULL);
      MPI_Isend(nullptr, 0, MPI_BYTE, 0, job::TAG_RUN_OVER, workerEntries[j].intercomm, &sends.back());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int done = 0;
    while (MPI_Testall(static_cast<int>(sends.size()), sends.data(), &done, MPI_STATUSES_IGNORE) ==
               MPI_SUCCESS &&
           !done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A server that died as the run ended: its workers must not wait for
    // it in their last steps.
    WatchServers(0);
    AwaitServersEnd();
    if (done) return;
    for (MPI_Request& send : sends) {
      if (send == MPI_REQUEST_NULL) continue;
      MPI_Cancel(&send);
      MPI_Request_free(&send);
    }
    Say("a worker did not take the end of the run; it was given up");
  }

  // Worker j asked to be killed here (--crash-worker).
  void CrashAndRestart(std::size_t j, int job) {
    SpawnEntry& entry = workerEntries[j];
    std::int32_t pid = 0;
    MPI_Recv(&pid, 1, MPI_INT, 0, job::TAG_CRASH_POINT, entry.intercomm, MPI_STATUS_IGNORE);
    if (!KillProcess(pid)) Say("worker %d (process %d) could not be killed", static_cast<int>(j), pid);
    while (ProcessRunning(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Say("worker %d (process %d) killed during job %d", static_cast<int>(j), pid, job);
    Restart(j, job);
  }

  // A worker of this host that has not reported `job` and is no longer
  // running died: it is brought back. True when one was.
  bool RestartDeadWorkers(int job, const std::vector<bool>& reported) {
    bool any = false;
    for (std::size_t j = 0; j < workerPids_.size(); ++j) {
      if (reported[j] || workerPids_[j] <= 0 || ProcessRunning(workerPids_[j])) continue;
      Say("worker %d (process %d) ended during job %d", static_cast<int>(j), workerPids_[j], job);
      Restart(j, job);
      any = true;
    }
    return any;
  }

  // Tells the servers that worker j crashed, takes part in the GRCS's
  // respawn and sends the new worker its assignment: it goes on with `job`.
  void Restart(std::size_t j, int job) {
    SpawnEntry& entry = workerEntries[j];
    crashed_ = true;

    ControlMessage message{};
    message.command = kCommandWorkerCrashed;
    // The GRCS knows the worker by its position, its LRCS by its id.
    const std::int32_t position = static_cast<std::int32_t>(j);
    auto tellGrcs = [&] {
      if (!grcsServing_) return;
      MPI_Send(&message, 1, controlDatatype, kGrcsRank, TAG_CONTROL, MPI_COMM_WORLD);
      MPI_Send(&position, 1, MPI_INT, kGrcsRank, TAG_CRASHED_RANK, MPI_COMM_WORLD);
      if (grcsBell_) grcsBell_->RingServer();
    };
    auto tellLrcs = [&] {
      if (workerLrcs_[j] < 0 || !lrcs_[workerLrcs_[j]].serving) return;
      Lrcs& lrcs = lrcs_[workerLrcs_[j]];
      MPI_Send(&message, 1, controlDatatype, 0, TAG_CONTROL, lrcs.comm);
      MPI_Send(&ids_[j], 1, MPI_INT, 0, TAG_CRASHED_RANK, lrcs.comm);
      if (lrcs.bell) lrcs.bell->RingServer();
    };
    if (o_.crashToLrcsFirst) {
      tellLrcs();
      tellGrcs();
    } else {
      tellGrcs();
      tellLrcs();
    }
    if (!grcsServing_) {
      Say("worker %d cannot be restarted: the GRCS, which spawns workers, is gone", static_cast<int>(j));
      return;
    }
    // The GRCS respawns the worker collectively, with this controller as
    // root: both make the same attempts and stop at the same one.
    bool spawned = false;
    for (int attempt = 1; attempt <= kMaxRespawnAttempts && !spawned; ++attempt) {
      spawned = SpawnOne(workerCommand, entry, false);
    }
    if (!spawned || entry.intercomm == MPI_COMM_NULL) {
      Say("worker %d could not be restarted", static_cast<int>(j));
      return;
    }
    SendAssignment(j, job);
    ReceiveHello(j);
    MPI_Send(&jobs_, 1, MPI_INT, 0, job::TAG_START, entry.intercomm);
    Say("worker %d restarted in job %d", static_cast<int>(j), job);
  }

  static void Add(job::Report* sum, const job::Report& r) {
    sum->objects += r.objects;
    sum->made += r.made;
    sum->fromMemory += r.fromMemory;
    sum->fromDisk += r.fromDisk;
    sum->aborted += r.aborted;
    sum->remade += r.remade;
    sum->verifyFailures += r.verifyFailures;
    sum->waitMicros += r.waitMicros;
    sum->slowestMicros = std::max(sum->slowestMicros, r.slowestMicros);
    sum->refused += r.refused;
    sum->unstored += r.unstored;
    if (r.storeError != 0) sum->storeError = r.storeError;
    sum->renderMicros += r.renderMicros;
    sum->storeMicros += r.storeMicros;
    sum->readMicros += r.readMicros;
    sum->verifyMicros += r.verifyMicros;
    sum->bytesMade += r.bytesMade;
    sum->bytesRead += r.bytesRead;
  }

  // The job's initialisation verdict: every LRCS says whether its start-up
  // failed, and all are told whether the job's did, which it did when any
  // one failed (or `failVerdict`): a job does not run with a server short.
  void SettleLrcs(bool failVerdict) {
    std::vector<bool> failed(lrcs_.size(), false);
    bool anyFailed = false;
    for (std::size_t i = 0; i < lrcs_.size(); ++i) {
      bool flag = true;
      if (lrcs_[i].silentAtStart ||
          !ReceiveWithin(&flag, 1, MPI_CXX_BOOL, TAG_STARTUP, lrcs_[i].comm, kStartPatience)) {
        if (!lrcs_[i].silentAtStart) {
          Say("LRCS %d did not finish its start-up within %d s: it counts as failed", lrcs_[i].number,
              kStartPatience);
        }
        lrcs_[i].silentAtStart = true;
        flag = true;
      }
      failed[i] = flag;
      if (flag && startFailure_.empty() && !failVerdict) {
        startFailure_ = "LRCS " + std::to_string(lrcs_[i].number) +
                        " failed its start-up (its message above says why)";
      }
      anyFailed = anyFailed || flag;
    }
    bool verdict = failVerdict || anyFailed;
    if (anyFailed) jobs_ = 0;
    for (std::size_t i = 0; i < lrcs_.size(); ++i) {
      Lrcs& lrcs = lrcs_[i];
      if (lrcs.silentAtStart) continue;  // dead, or too slow to be told
      MPI_Send(&verdict, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, lrcs.comm);
      lrcs.serving = !verdict;
      if (lrcs.serving) {
        lrcs.bell = BellLine::Take(LrcsBellService(lrcs.host), BellTag(ControllerBellTag(lrcs.number)));
        if (lrcs.bell) lrcs.pid = lrcs.bell->serverProcess();
        lrcs.lastAlive = std::chrono::steady_clock::now();
      }
      Say("LRCS %d on %s %s, %d workers", lrcs.number, lrcs.host.c_str(),
          failed[i] ? "failed its start-up" : "started", static_cast<int>(lrcs.workerIds.size()));
    }
  }

  // Waits `seconds`, taking in alive messages meanwhile.
  void Pause(double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    do {
      DrainAliveMessages();
      WatchServers(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
  }

  // Gives up every server that died or fell silent: nothing more is sent
  // to it, its workers are told to stop waiting for it and render alone,
  // and the servers that remain are told. `job`: the job under way, 0
  // between jobs.
  void WatchServers(int job) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < lrcs_.size(); ++i) {
      Lrcs& lrcs = lrcs_[i];
      if (!lrcs.serving) continue;
      if (lrcs.pid > 0 && ProcessGone(lrcs.pid)) {
        LoseLrcs(i, "died", job);
      } else if (!shutDown_ && now - lrcs.lastAlive > kAliveSilence) {
        // (After the shutdown an LRCS sends no more alive messages.)
        const double silent = std::chrono::duration<double>(now - lrcs.lastAlive).count();
        LoseLrcs(i, "stopped answering (no alive message for " + std::to_string(static_cast<int>(silent)) + " s)",
                 job);
      }
    }
    if (!grcsServing_ || grcsPid_ <= 0) return;
    // The GRCS sends no alive messages: one of this host that stays stopped
    // as long as an LRCS may stay silent is given up, and ended.
    if (!ProcessStopped(grcsPid_)) {
      grcsStoppedSince_.reset();
    } else if (!grcsStoppedSince_) {
      grcsStoppedSince_ = now;
    } else if (now - *grcsStoppedSince_ > kAliveSilence) {
      KillProcess(grcsPid_);
      LoseGrcs(job, "stopped answering (stopped for " +
                        std::to_string(static_cast<int>(kAliveSilence.count())) + " s) and was ended");
      return;
    }
    if (ProcessGone(grcsPid_)) LoseGrcs(job, "died");
  }

  // When, for the messages of a lost server.
  std::string When(int job) const {
    char text[96];
    std::snprintf(text, sizeof(text), "%s, %.1f s into the run",
                  job > 0 ? ("during job " + std::to_string(job)).c_str()
                          : (shutDown_ ? "as the run ended" : "between jobs"),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - runStarted_).count());
    return text;
  }

  // Tells worker j that start `start` of its server is lost (TAG_SERVER_LOST)
  // or that start `start` runs in a lost one's place (TAG_SERVER_BACK).
  // Never waits: the worker may have ended (its last report is in).
  void TellWorker(std::size_t j, int tag, std::int32_t start) {
    if (workerEntries[j].intercomm == MPI_COMM_NULL) return;
    if (j < workerPids_.size() && workerPids_[j] > 0 && !ProcessRunning(workerPids_[j])) return;
    words_.push_back(start);
    MPI_Request send = MPI_REQUEST_NULL;
    if (MPI_Isend(&words_.back(), 1, MPI_INT, 0, tag, workerEntries[j].intercomm, &send) == MPI_SUCCESS) {
      MPI_Request_free(&send);
    }
  }

  // Tells a server that remains that a server is lost: the GRCS the LRCS of
  // server line `number` (from 1), an LRCS the GRCS (0).
  void TellServerLost(MPI_Comm comm, int rank, std::int32_t number, BellLine* bell) {
    ControlMessage message{};
    message.command = kCommandServerLost;
    MPI_Send(&message, 1, controlDatatype, rank, TAG_CONTROL, comm);
    MPI_Send(&number, 1, MPI_INT, rank, TAG_CRASHED_RANK, comm);
    if (bell) bell->RingServer();
  }

  void LoseLrcs(std::size_t i, const std::string& why, int job) {
    Lrcs& lrcs = lrcs_[i];
    lrcs.serving = false;
    lrcs.lost = why;
    lrcs.everLost = true;
    lrcs.lostAt = std::chrono::steady_clock::now();
    lrcs.bell.reset();
    int workers = 0;
    for (std::size_t j = 0; j < workerLrcs_.size(); ++j) {
      if (workerLrcs_[j] != static_cast<int>(i)) continue;
      TellWorker(j, job::TAG_SERVER_LOST, lrcs.start);
      ++workers;
    }
    const std::string process = lrcs.pid > 0 ? " (process " + std::to_string(lrcs.pid) + ")" : "";
    const std::string text = "LRCS " + std::to_string(lrcs.number) + process + " on " + lrcs.host + " " +
                             why + " " + When(job);
    lostServers_.push_back(text);
    if (shutDown_) {
      Say("%s; the run was over", text.c_str());
    } else {
      Say("%s; its %d worker(s) render alone from now on what they cannot get from it, and the job "
          "goes on without its cache",
          text.c_str(), workers);
    }
    // The GRCS gives up what the LRCS had promised to make for others, and
    // respawns it with this controller.
    // Once the run is shut down there is nothing left to serve.
    if (grcsServing_ && mode_ != GRCS && !shutDown_) {
      TellServerLost(MPI_COMM_WORLD, kGrcsRank, static_cast<std::int32_t>(i) + 1, grcsBell_.get());
      RestartLrcs(i);
    }
  }

  // Receives as MPI_Recv from rank 0 of `comm`, for at most `seconds`: a
  // server that dies while it starts is not waited for. False then.
  static bool ReceiveWithin(void* buffer, int count, MPI_Datatype type, int tag, MPI_Comm comm,
                            int seconds) {
    MPI_Request request = MPI_REQUEST_NULL;
    if (MPI_Irecv(buffer, count, type, 0, tag, comm, &request) != MPI_SUCCESS) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int done = 0;
    while (MPI_Test(&request, &done, MPI_STATUS_IGNORE) == MPI_SUCCESS && !done) {
      if (std::chrono::steady_clock::now() > until) {
        MPI_Cancel(&request);
        MPI_Request_free(&request);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done != 0;
  }

  // After the end of the run was sent: each LRCS of this host ends, within
  // a bound. One that ended without withdrawing its bell board, the last
  // thing it does, died on its way out; one that has not ended by then is
  // given up. Either is a server lost.
  void AwaitServersEnd() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < lrcs_.size(); ++i) {
      Lrcs& lrcs = lrcs_[i];
      if (!lrcs.serving || lrcs.pid <= 0) continue;
      while (!ProcessGone(lrcs.pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!ProcessGone(lrcs.pid)) {
        LoseLrcs(i, "did not end within 30 s of the end of the run", 0);
      } else if (lrcs.bell && !lrcs.bell->BoardWithdrawn()) {
        LoseLrcs(i, "died", 0);
      }
    }
  }

  // Starts LRCS i again, with the GRCS, which respawns it on the word of its
  // loss: the same spawn from the same server line, the same start-up
  // exchange, then its workers connect to it. A server of this host that
  // still runs (stopped) is ended first; one of another host that fell
  // silent is not restarted, since it may still run.
  void RestartLrcs(std::size_t i) {
    Lrcs& lrcs = lrcs_[i];
    SpawnEntry& entry = lrcsEntries[i];
    if (lrcs.pid <= 0) {
      Say("LRCS %d is not restarted: it is of another host, where it may still run", lrcs.number);
      return;
    }
    if (!ProcessGone(lrcs.pid)) {
      KillProcess(lrcs.pid);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!ProcessGone(lrcs.pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // What the dead one kept in its directory no database file names: it
    // would only stand in the way of the new one's rasters.
    RemoveRastersOf(i);
    MPI_Comm old = entry.intercomm;
    if (!SpawnOne(o_.server, entry, true)) {
      Say("LRCS %d could not be restarted; its workers render alone for the rest of the run", lrcs.number);
      return;
    }
    if (old != MPI_COMM_NULL) MPI_Comm_free(&old);
    lrcs.comm = entry.intercomm;
    char host[kLrcsHostNameChars + 1] = {};
    if (!ReceiveWithin(host, kLrcsHostNameChars, MPI_CHAR, TAG_LRCS_HOST, lrcs.comm, 30)) {
      Say("LRCS %d did not start again; its workers render alone for the rest of the run", lrcs.number);
      return;
    }
    const std::int32_t words[4] = {0, lrcs.number, kGrcsRank, o_.anySource ? 0 : -1};
    MPI_Send(words, kLrcsParamsChars, MPI_CHAR, 0, TAG_LRCS_PARAMS, lrcs.comm);
    for (std::int32_t id : lrcs.workerIds) MPI_Send(&id, 1, MPI_INT, 0, TAG_WORKER_IDS, lrcs.comm);
    const std::int32_t end = -1;
    MPI_Send(&end, 1, MPI_INT, 0, TAG_WORKER_IDS, lrcs.comm);
    // It accepts its workers one after another now.
    ++lrcs.start;
    for (std::size_t j = 0; j < workerLrcs_.size(); ++j) {
      if (workerLrcs_[j] == static_cast<int>(i)) TellWorker(j, job::TAG_SERVER_BACK, lrcs.start);
    }
    bool failed = true;
    if (!ReceiveWithin(&failed, 1, MPI_CXX_BOOL, TAG_STARTUP, lrcs.comm, 60)) {
      // It waits for a worker that never came: it would keep the run from
      // ending.
      if (auto line = BellLine::Take(LrcsBellService(host), BellTag(ControllerBellTag(lrcs.number)))) {
        KillProcess(line->serverProcess());
      }
      Say("LRCS %d did not start again; its workers render alone for the rest of the run", lrcs.number);
      return;
    }
    const bool verdict = failed;
    MPI_Send(&verdict, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, lrcs.comm);
    if (failed) {
      Say("LRCS %d failed its start-up again (its message above says why)", lrcs.number);
      return;
    }
    lrcs.host = host;
    lrcs.serving = true;
    lrcs.lost.clear();
    lrcs.lastAlive = std::chrono::steady_clock::now();
    lrcs.bell = BellLine::Take(LrcsBellService(lrcs.host), BellTag(ControllerBellTag(lrcs.number)));
    lrcs.pid = lrcs.bell ? lrcs.bell->serverProcess() : 0;
    Say("LRCS %d restarted on %s (process %d), %.1f s after it was lost; its workers are served from "
        "the cache again",
        lrcs.number, lrcs.host.c_str(), lrcs.pid,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lrcs.lostAt).count());
  }

  void LoseGrcs(int job, const std::string& why) {
    grcsServing_ = false;
    grcsLost_ = true;
    grcsBell_.reset();
    const std::string text = "the GRCS (process " + std::to_string(grcsPid_) + ") " + why + " " + When(job);
    lostServers_.push_back(text);
    if (mode_ == GRCS) {
      for (std::size_t j = 0; j < workerEntries.size(); ++j) TellWorker(j, job::TAG_SERVER_LOST, 0);
      Say("%s; its workers render alone from now on, and the job goes on without its cache", text.c_str());
      return;
    }
    for (Lrcs& lrcs : lrcs_) {
      if (lrcs.serving) TellServerLost(lrcs.comm, 0, 0, lrcs.bell.get());
    }
    Say("%s; %s", text.c_str(),
        (mode_ & kGlobalBit) != 0
            ? "the LRCSs serve their own hosts from what they hold from now on, without the global cache"
            : "the LRCSs serve on, and the job goes on");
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
        lrcs.lastAlive = std::chrono::steady_clock::now();
        // A healthy run's are all alike: they are counted, and shown when
        // asked for or when one is not as it should be.
        const bool usual = message.reservedA == -1 && message.reservedB == -1 && message.messageCode == 18;
        if (o_.verbose || !usual) {
          Say("alive message from LRCS %d: {%d, %d, %d}", lrcs.number, message.reservedA,
              message.reservedB, message.messageCode);
        }
      }
    }
  }

  void SendControl(std::int32_t command, std::int32_t jobId) {
    ControlMessage message{};
    message.command = command;
    message.jobId = jobId;
    if (grcsServing_) {
      MPI_Send(&message, 1, controlDatatype, kGrcsRank, TAG_CONTROL, MPI_COMM_WORLD);
      if (grcsBell_) grcsBell_->RingServer();
    }
    for (Lrcs& lrcs : lrcs_) {
      if (!lrcs.serving) continue;
      MPI_Send(&message, 1, controlDatatype, 0, TAG_CONTROL, lrcs.comm);
      if (lrcs.bell) lrcs.bell->RingServer();
    }
  }

  void Finish() {
    DrainAliveMessages();
    ClearSpawnTables();
  }

  struct JobRow {
    int job;
    job::Report counts;
    int twice;  // rasters made more than once
  };

  Options o_;
  std::int32_t mode_ = 0;
  std::int32_t workerLimit_ = 0;  // the GRCS's, for the same spawns
  std::vector<JobRow> jobRows_;
  std::map<int, std::set<int>> pagesDone_;  // per job, the pages the workers finished
  std::vector<Lrcs> lrcs_;
  std::vector<int> workerLrcs_;  // per worker: index into lrcs_, or -1
  std::vector<std::int32_t> ids_;  // per worker: the id its LRCS knows it by
  bool grcsServing_ = false;
  std::unique_ptr<BellLine> grcsBell_;  // the GRCS's board, when on this host
  job::Report total_{};
  int jobs_ = 0;  // jobs to run: none after a failed start-up
  std::string grcsDirectory_;  // the GRCS's usable -GRCSdir, as it told it; empty: none
  std::string startFailure_;   // why the job could not start, when it could not
  std::vector<int> workerPids_;  // per worker: its process id on this host, else 0
  bool crashed_ = false;
  // The keys made in the run, by the index of the LRCS of their makers (-1:
  // none, the GRCS's workers).
  std::map<int, std::set<std::string>> madeInRun_;
  int grcsPid_ = 0;  // the GRCS's process, when it runs on this host
  bool grcsLost_ = false;
  std::optional<std::chrono::steady_clock::time_point> grcsStoppedSince_;
  bool shutDown_ = false;  // SHUTDOWN was sent
  std::deque<std::int32_t> words_;  // what TellWorker sent, kept while MPI may read it
  std::vector<std::string> lostServers_;  // what was lost, and when
  const std::chrono::steady_clock::time_point runStarted_ = std::chrono::steady_clock::now();
};

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) {
  const tessera::Options options = tessera::ParseOptions(argc, argv);
  MPI_Init(&argc, &argv);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  tessera::BuildControlDatatype();
  tessera::BuildRequestDatatype();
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
  // (A run whose GRCS ends it with an abort, after a worker crash, wrote
  // its status before.)
  tessera::WriteStatusFile(options.statusFile, result);
  MPI_Type_free(&tessera::controlDatatype);
  MPI_Type_free(&tessera::requestDatatype);
  if (controller.grcsLost()) {
    // MPI_Finalize waits for every process of the launcher's world, the
    // dead GRCS among them, for ever (measured with Open MPI 4.1): the
    // run ends without it, once the workers of this host are done.
    controller.AwaitLocalWorkers();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
  }
  MPI_Finalize();
  if (result != 0) controller.AwaitLocalWorkers();
  return result;
}
