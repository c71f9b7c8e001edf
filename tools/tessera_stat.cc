// TesseraStat: the live counters of the Tessera servers running on this
// host for this user, read from their segments (TesseraStats<pid>) without
// a word to the servers. Prints them once, as text or JSON, or refreshes
// them like top until the servers end: on a terminal, a view that fits the
// terminal's size.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/live_counters.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/terminal.h"

namespace tessera {
namespace {

const char* const kUsage =
    "Usage: TesseraStat [--json] [--watch [SECONDS]] [--pid PID] [--run GRCS_PID[@HOST]]\n"
    "\n"
    "Shows the live counters of the Tessera servers (GRCS and LRCSs) that run on this\n"
    "host as this user: rasters held and their bytes against the budget, requests,\n"
    "misses (told to make a raster), rasters made, hits by tier, ABORT answers, parked\n"
    "requests and waits, copies to and fetches from the global cache, the job of the\n"
    "latest request and the last job ended, per server and per worker. The servers are\n"
    "not asked: each keeps its counters in /dev/shm/TesseraStats<pid>.\n"
    "\n"
    "  --json            print JSON instead of text (with --watch: one line per refresh)\n"
    "  --watch [SECONDS] refresh every SECONDS (default 1) until every server shown has\n"
    "                    ended, then show their last counts; waits for servers to start.\n"
    "                    On a terminal the view fits its size: the servers, then as many\n"
    "                    workers as fit, with requests, hits and misses per second\n"
    "  --pid PID         only the server of this process id\n"
    "  --run GRCS_PID[@HOST]\n"
    "                    only the servers of one run: the run whose GRCS has this process\n"
    "                    id (on HOST, the GRCS's host); every view names the runs it shows\n"
    "  --help            print this text\n"
    "  --version         print the version\n"
    "\n"
    "Exit status: 0 when servers were shown, 1 when none runs, 2 for a wrong command line.\n";

const char* const kModeNames[] = {"",        "M_LRCS",          "D_LRCS",          "MD_LRCS",
                                  "GRCS",    "M_LRCS_AND_GRCS", "D_LRCS_AND_GRCS", "MD_LRCS_AND_GRCS"};

// The JSON's schema: 2 added schema_version, time, run, latest_request_job,
// misses and per_second to the fields of 1 (which had no schema_version).
constexpr int kJsonSchemaVersion = 2;

struct Options {
  bool json = false;
  bool watch = false;
  double seconds = 1.0;
  int pid = 0;
  int runPid = 0;       // --run: 0 for every run
  std::string runHost;  // and its host, when given
};

// The layouts this reader reads: the current one and the ones before it,
// each the start of the next.
struct KnownLayout {
  const char* magic;
  std::size_t size;
  int version;
};
const KnownLayout kKnownLayouts[] = {{kLiveCountersMagic, sizeof(LiveCountersLayout), 2},
                                     {kLiveCountersMagic1, kLiveCountersLayout1Size, 1}};

// One server's segment and snapshots of its counters: the latest and the
// one before (for the rates). The segment is read through its descriptor,
// never mapped: anyone who may open it may cut it short, and a mapping
// touched past the segment's end kills its reader (SIGBUS), where a read
// comes back short.
struct Server {
  std::unique_ptr<SharedSegment> segment;
  const KnownLayout* known = nullptr;
  std::unique_ptr<LiveCountersLayout> layout{new LiveCountersLayout()};
  std::unique_ptr<LiveCountersLayout> previous{new LiveCountersLayout()};
  std::int64_t readNs = 0;      // LiveClockNs of the latest snapshot
  std::int64_t previousNs = 0;  // of the one before; 0: none yet
  std::size_t lastRead = 0;     // bytes the last snapshot read
};

// Reads a fresh snapshot of the server's counters; false when the segment
// is shorter than its layout now, or holds no counters of its layout any
// more. Each count is one the server had; several may be a few events
// apart, as through a mapping. The fields an older layout lacks read 0.
bool ReadSnapshot(Server& server) {
  std::swap(server.layout, server.previous);
  server.previousNs = server.readNs;
  const std::size_t size = server.known->size;
  char* bytes = reinterpret_cast<char*>(server.layout.get());
  server.lastRead = server.segment->ReadAt(0, bytes, size);
  std::memset(bytes + size, 0, sizeof(LiveCountersLayout) - size);
  server.readNs = LiveClockNs();
  // The server wrote the magic last: what it wrote before is seen now.
  std::atomic_thread_fence(std::memory_order_acquire);
  return server.lastRead == size &&
         std::memcmp(server.layout->magic, server.known->magic, sizeof(server.layout->magic)) == 0 &&
         server.layout->layoutSize == size;
}

// Null for a segment that is gone, another user's, still being set up or
// cut short already, or of a layout this reader does not read (`refused`
// then says which).
std::unique_ptr<Server> OpenServer(const std::string& name, std::string* refused) {
  auto server = std::make_unique<Server>();
  try {
    server->segment = SharedSegment::Open(name, SegmentAccess::kReadOnly);
  } catch (const SharedMemoryError&) {
    return nullptr;
  }
  char magic[sizeof(kLiveCountersMagic)] = {};
  if (server->segment->ReadAt(0, magic, sizeof(magic)) != sizeof(magic)) return nullptr;
  const std::uint64_t size = server->segment->sizeAsOpened();
  for (const KnownLayout& known : kKnownLayouts) {
    if (std::memcmp(magic, known.magic, sizeof(magic)) == 0 && size == known.size) server->known = &known;
  }
  if (server->known == nullptr) {
    // Counters of a Tessera this reader does not know (a newer one), as
    // opposed to a segment whose server has not written its magic yet.
    const std::size_t prefix = std::strlen(kLiveCountersPrefix);
    if (std::memcmp(magic, kLiveCountersMagic, prefix) == 0 && magic[prefix] == ' ') {
      std::string version;
      for (std::size_t i = prefix + 1; i < sizeof(magic) && magic[i] != '\0'; ++i) {
        version += magic[i] >= 0x20 && magic[i] < 0x7f ? magic[i] : '?';
      }
      *refused = name + " holds counters of layout " + version + " (" + std::to_string(size) +
                 " bytes), which this TesseraStat cannot read (it reads layouts 1 and 2): its server "
                 "is not shown";
    }
    return nullptr;
  }
  if (!ReadSnapshot(*server)) return nullptr;
  server->previousNs = 0;  // no snapshot before the first
  return server;
}

bool RunMatches(const Options& options, const LiveCountersLayout& s);

struct Finder {
  std::set<std::string> notShown;  // segments of another run, or refused
};

// The running servers' segments, keyed by name; those already open stay.
void FindServers(const Options& options, Finder* finder, std::map<std::string, std::unique_ptr<Server>>* servers) {
  const std::vector<std::string> names = SharedSegment::NamesStartingWith(kLiveCountersPrefix);
  // A name that went may come back, a new server's.
  for (auto gone = finder->notShown.begin(); gone != finder->notShown.end();) {
    gone = std::find(names.begin(), names.end(), *gone) == names.end() ? finder->notShown.erase(gone) : ++gone;
  }
  for (const std::string& name : names) {
    if (servers->count(name) != 0 || finder->notShown.count(name) != 0) continue;
    const char* digits = name.c_str() + std::strlen(kLiveCountersPrefix);
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || pid <= 0) continue;
    if (options.pid != 0 && pid != options.pid) continue;
    if (ProcessGone(static_cast<int>(pid))) continue;  // a killed server's leftover
    std::string refused;
    std::unique_ptr<Server> server = OpenServer(name, &refused);
    if (!refused.empty()) {
      std::fprintf(stderr, "TesseraStat: %s\n", refused.c_str());
      std::fflush(stderr);
      finder->notShown.insert(name);
    }
    if (server == nullptr || server->layout->pid != pid) continue;
    // A server's run is set before its counters are published.
    if (!RunMatches(options, *server->layout)) {
      finder->notShown.insert(name);
      continue;
    }
    (*servers)[name] = std::move(server);
  }
}

// Reads every server's counters afresh. A server whose segment was cut
// short or overwritten (by whoever could write it) is said so once and
// shown no more.
void ReadServers(std::map<std::string, std::unique_ptr<Server>>* servers) {
  for (auto entry = servers->begin(); entry != servers->end();) {
    if (ReadSnapshot(*entry->second)) {
      ++entry;
      continue;
    }
    const std::size_t read = entry->second->lastRead;
    const std::size_t size = entry->second->known->size;
    if (read < size) {
      std::fprintf(stderr,
                   "TesseraStat: %s was cut short (%zu of its %zu bytes are left); its server is "
                   "shown no more\n",
                   entry->first.c_str(), read, size);
    } else {
      std::fprintf(stderr, "TesseraStat: %s holds no counters any more; its server is shown no more\n",
                   entry->first.c_str());
    }
    std::fflush(stderr);
    entry = servers->erase(entry);
  }
}

bool Ended(const Server& server) {
  return server.layout->state.load() == kLiveEnded || ProcessGone(server.layout->pid);
}

// Printable ASCII of a name field of the segment, up to its end (anything
// else would reach the terminal or the JSON as it is).
template <std::size_t N>
std::string Printable(const char (&field)[N]) {
  std::string text;
  for (std::size_t i = 0; i < N && field[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    text += c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
  }
  return text;
}

std::string HostOf(const LiveCountersLayout& s) { return Printable(s.host); }

// The run a server belongs to, by its GRCS ("12345@host"); empty when it
// is not known (a server of layout 1, an LRCS that found no GRCS board).
std::string RunOf(const LiveCountersLayout& s) {
  if (s.runPid <= 0) return std::string();
  const std::string host = Printable(s.runHost);
  return std::to_string(s.runPid) + (host.empty() ? std::string() : "@" + host);
}

bool RunMatches(const Options& options, const LiveCountersLayout& s) {
  if (options.runPid == 0) return true;
  return s.runPid == options.runPid && (options.runHost.empty() || Printable(s.runHost) == options.runHost);
}

// By run (those not known last), then the GRCS first, then the LRCSs by
// number.
std::vector<const Server*> Ordered(const std::map<std::string, std::unique_ptr<Server>>& servers) {
  std::vector<const Server*> out;
  for (const auto& entry : servers) out.push_back(entry.second.get());
  std::sort(out.begin(), out.end(), [](const Server* x, const Server* y) {
    const LiveCountersLayout& a = *x->layout;
    const LiveCountersLayout& b = *y->layout;
    if ((a.runPid > 0) != (b.runPid > 0)) return a.runPid > 0;
    if (a.runPid != b.runPid) return a.runPid < b.runPid;
    if (a.grcs != b.grcs) return a.grcs > b.grcs;
    if (a.lrcsNumber != b.lrcsNumber) return a.lrcsNumber < b.lrcsNumber;
    return a.pid < b.pid;
  });
  return out;
}

// A snapshot of one set of counts.
struct Counts {
  std::uint64_t acquires, commits, firsts, makes, cancels, aborts, hits[3], waits, waitNs,
      longestWaitNs;
  std::int64_t parkedNow, parkedSinceNs;
};

Counts Snapshot(const LiveCountValues& v) {
  Counts c{};
  c.acquires = v.acquires.load();
  c.commits = v.commits.load();
  c.firsts = v.firsts.load();
  c.makes = v.makes.load();
  c.cancels = v.cancels.load();
  c.aborts = v.aborts.load();
  for (int t = 0; t < 3; ++t) c.hits[t] = v.hits[t].load();
  c.waits = v.waits.load();
  c.waitNs = v.waitNs.load();
  c.longestWaitNs = v.longestWaitNs.load();
  c.parkedNow = v.parkedNow.load();
  c.parkedSinceNs = v.parkedSinceNs.load();
  return c;
}

std::uint64_t Hits(const Counts& c) { return c.hits[0] + c.hits[1] + c.hits[2]; }

// Hits per ACQUIRE, in percent; -1 before the first ACQUIRE.
double HitRate(const Counts& c) {
  return c.acquires == 0 ? -1.0 : 100.0 * static_cast<double>(Hits(c)) / static_cast<double>(c.acquires);
}

// Per second, between two snapshots of the same counts: requests (ACQUIRE
// and COMMIT), hits and misses (requesters told to make the raster).
struct Rates {
  bool known = false;  // false before a second snapshot
  double requests = 0, hits = 0, misses = 0;
};

Rates RatesBetween(const Counts& before, const Counts& now, std::int64_t ns) {
  Rates r;
  if (ns <= 0) return r;
  const double seconds = static_cast<double>(ns) / 1e9;
  // A count never falls; one that seems to (a slot read mid-change) is 0.
  auto per = [seconds](std::uint64_t a, std::uint64_t b) {
    return b > a ? static_cast<double>(b - a) / seconds : 0.0;
  };
  r.known = true;
  r.requests = per(before.acquires + before.commits, now.acquires + now.commits);
  r.hits = per(Hits(before), Hits(now));
  r.misses = per(before.firsts, now.firsts);
  return r;
}

Rates ServerRates(const Server& server) {
  if (server.previousNs == 0) return Rates();
  return RatesBetween(Snapshot(server.previous->total), Snapshot(server.layout->total),
                      server.readNs - server.previousNs);
}

Rates ClientRates(const Server& server, int slot) {
  const LiveCountClient& before = server.previous->clients[slot];
  if (server.previousNs == 0 || before.used.load() == 0 || before.id != server.layout->clients[slot].id) {
    return Rates();
  }
  return RatesBetween(Snapshot(before.counts), Snapshot(server.layout->clients[slot].counts),
                      server.readNs - server.previousNs);
}

double Ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// How long a client has had a request parked, in ns: for a worker (one
// request at a time) that request's wait so far.
std::uint64_t ParkedForNs(const Counts& c, std::int64_t now) {
  return c.parkedNow > 0 && c.parkedSinceNs > 0 && now > c.parkedSinceNs
             ? static_cast<std::uint64_t>(now - c.parkedSinceNs)
             : 0;
}

// The server's longest wait so far among its parked requests: its clients'
// longest (the server's own stamp only says since when some request has
// been parked without a break, which under steady load is for ever).
std::uint64_t OldestParkedNs(const LiveCountersLayout& s, std::int64_t now) {
  std::uint64_t oldest = 0;
  bool clientParked = false;
  for (const LiveCountClient& client : s.clients) {
    if (client.used.load(std::memory_order_acquire) == 0) break;
    const Counts c = Snapshot(client.counts);
    clientParked = clientParked || c.parkedNow > 0;
    oldest = std::max(oldest, ParkedForNs(c, now));
  }
  // Requests of clients past the table, or of no client's, are parked.
  if (!clientParked) oldest = ParkedForNs(Snapshot(s.total), now);
  return oldest;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

std::string Bytes(std::uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return Format("%" PRIu64 " B", bytes);
  return Format("%.1f %s", value, units[unit]);
}

// A time in a few characters: 850.0ms, 12.34s, 754s, 3h05m.
std::string Duration(std::uint64_t ns) {
  const double s = static_cast<double>(ns) / 1e9;
  if (s < 1) return Format("%.1fms", s * 1e3);
  if (s < 100) return Format("%.2fs", s);
  if (s < 10000) return Format("%.0fs", s);
  const std::uint64_t minutes = static_cast<std::uint64_t>(s / 60);
  return Format("%" PRIu64 "h%02" PRIu64 "m", minutes / 60, minutes % 60);
}

// A rate in at most 6 characters.
std::string Rate(double perSecond, bool known) {
  if (!known) return "-";
  if (perSecond < 1000) return Format("%.1f", perSecond);
  if (perSecond < 999999) return Format("%.0f", perSecond);
  return Format("%.0fk", perSecond / 1000);
}

// The wall-clock time of a view: local for people, UTC for the JSON.
std::string WallTime(bool utc) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
  char text[64];
  if (utc) {
    gmtime_r(&seconds, &parts);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    return Format("%s.%03ldZ", text, ms);
  }
  localtime_r(&seconds, &parts);
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string ServerName(const LiveCountersLayout& s) {
  return s.grcs ? std::string("GRCS") : "LRCS " + std::to_string(s.lrcsNumber);
}

const char* StateName(const LiveCountersLayout& s) {
  if (ProcessGone(s.pid)) return "ended";
  switch (s.state.load()) {
    case kLiveServing:
      return "serving";
    case kLiveEnded:
      return "ended";
    default:
      return "starting";
  }
}

bool HasGlobalCache(const LiveCountersLayout& s) { return !s.grcs && (s.mode & 4) != 0; }

// Whether the job of the latest request is known (layout 2 on, once a
// request came), and which.
bool RequestJob(const LiveCountersLayout& s, std::int32_t* job) {
  if (s.requestJobKnown.load(std::memory_order_acquire) == 0) return false;
  *job = s.requestJob.load();
  return true;
}

// What the server knows of the job in progress: the job of its latest
// request while no end of it was told, else the last job ended.
std::string JobText(const LiveCountersLayout& s) {
  std::int32_t job = 0;
  const bool requested = RequestJob(s, &job);
  const bool ended = s.jobsEnded.load() > 0;
  const std::int32_t last = s.lastJobEnded.load();
  if (requested && (!ended || job != last)) return "job " + std::to_string(job) + " running";
  if (ended) return "job " + std::to_string(last) + " ended";
  return "no job yet";
}

void PrintText(const std::vector<const Server*>& servers, std::int64_t now) {
  std::printf("TesseraStat on %s at %s\n\n", ThisHostName().c_str(), WallTime(false).c_str());
  for (const Server* server : servers) {
    const LiveCountersLayout& s = *server->layout;
    const Counts t = Snapshot(s.total);
    const int mode = s.mode >= 1 && s.mode <= 7 ? s.mode : 0;
    std::printf("%s on %s, pid %d, sharing mode %d %s: %s", ServerName(s).c_str(), HostOf(s).c_str(),
                s.pid, s.mode, kModeNames[mode], StateName(s));
    if (std::strcmp(StateName(s), "ended") != 0) {
      std::printf(" for %.1f s", static_cast<double>(now - s.startedNs) / 1e9);
    }
    const std::string run = RunOf(s);
    std::printf("; run %s\n", run.empty() ? "not known" : run.c_str());
    const std::uint64_t held = s.rastersHeld.load(), bytes = s.bytesHeld.load();
    std::printf("  rasters cached %" PRIu64 "; bytes held or promised %s", held, Bytes(bytes).c_str());
    if (s.budget > 0) {
      std::printf(" of the %s budget (%.1f %%)", Bytes(s.budget).c_str(),
                  100.0 * static_cast<double>(bytes) / static_cast<double>(s.budget));
    }
    const std::uint64_t jobsEnded = s.jobsEnded.load();
    std::printf("; jobs ended %" PRIu64, jobsEnded);
    if (jobsEnded > 0) std::printf(" (the last: id %d)", s.lastJobEnded.load());
    std::int32_t job = 0;
    if (RequestJob(s, &job)) std::printf("; the latest request's job: id %d", job);
    std::printf("\n");
    std::printf("  requests: %" PRIu64 " ACQUIRE, %" PRIu64 " COMMIT; misses %" PRIu64 " (told to make the raster)"
                ", made %" PRIu64 ", makers gave up %" PRIu64 ", ABORT answers %" PRIu64 "\n",
                t.acquires, t.commits, t.firsts, t.makes, t.cancels, t.aborts);
    std::printf("  hits: shared memory %" PRIu64 ", local dir %" PRIu64 ", global dir %" PRIu64,
                t.hits[0], t.hits[1], t.hits[2]);
    const double rate = HitRate(t);
    if (rate >= 0) std::printf("; hit rate %.1f %% of ACQUIREs", rate);
    const Rates r = ServerRates(*server);
    if (r.known) {
      std::printf("\n  per second over the last %.1f s: requests %.1f, hits %.1f, misses %.1f",
                  static_cast<double>(server->readNs - server->previousNs) / 1e9, r.requests, r.hits, r.misses);
    }
    std::printf("\n  parked now %" PRId64 " (the oldest for %.1f ms); waits %" PRIu64
                ", %.1f ms in all, longest %.1f ms\n",
                t.parkedNow, Ms(OldestParkedNs(s, now)), t.waits, Ms(t.waitNs), Ms(t.longestWaitNs));
    if (HasGlobalCache(s)) {
      std::printf("  global dir: fetches %" PRId64 " in flight, %" PRIu64 " done, %" PRIu64
                  " failed; copies %" PRId64 " in flight, %" PRIu64 " done, %" PRIu64 " failed\n",
                  s.fetchesInFlight.load(), s.fetchesDone.load(), s.fetchesFailed.load(),
                  s.copiesInFlight.load(), s.copiesDone.load(), s.copiesFailed.load());
    }
    std::printf("  %8s %8s %7s %7s %6s %7s %7s %7s %7s %6s %9s %7s\n", s.clientsAreLrcs ? "LRCS" : "worker",
                "ACQUIRE", "COMMIT", "miss", "made", "memory", "local", "global", "aborts", "waits",
                "longest", "parked");
    for (const LiveCountClient& client : s.clients) {
      if (client.used.load(std::memory_order_acquire) == 0) break;
      const Counts c = Snapshot(client.counts);
      std::printf("  %8d %8" PRIu64 " %7" PRIu64 " %7" PRIu64 " %6" PRIu64 " %7" PRIu64 " %7" PRIu64
                  " %7" PRIu64 " %7" PRIu64 " %6" PRIu64 " %6.1f ms %7" PRId64 "\n",
                  client.id, c.acquires, c.commits, c.firsts, c.makes, c.hits[0], c.hits[1], c.hits[2],
                  c.aborts, c.waits, Ms(c.longestWaitNs), c.parkedNow);
    }
    if (s.clientsOverflowed.load() > 0) {
      std::printf("  (%" PRIu64 " more clients, counted in the totals only)\n", s.clientsOverflowed.load());
    }
    std::printf("\n");
  }
}

void JsonCounts(const Counts& c, std::uint64_t parkedForNs, const Rates& rates) {
  std::printf("\"acquires\":%" PRIu64 ",\"commits\":%" PRIu64 ",\"firsts\":%" PRIu64 ",\"made\":%" PRIu64
              ",\"makers_gave_up\":%" PRIu64 ",\"abort_answers\":%" PRIu64
              ",\"hits\":{\"memory\":%" PRIu64 ",\"local\":%" PRIu64 ",\"global\":%" PRIu64 "}",
              c.acquires, c.commits, c.firsts, c.makes, c.cancels, c.aborts, c.hits[0], c.hits[1], c.hits[2]);
  const double rate = HitRate(c);
  if (rate >= 0) {
    std::printf(",\"hit_rate_percent\":%.3f", rate);
  } else {
    std::printf(",\"hit_rate_percent\":null");
  }
  std::printf(",\"waits\":%" PRIu64 ",\"wait_ms\":%.3f,\"longest_wait_ms\":%.3f,\"parked_now\":%" PRId64
              ",\"parked_for_ms\":%.3f",
              c.waits, Ms(c.waitNs), Ms(c.longestWaitNs), c.parkedNow, Ms(parkedForNs));
  // Schema 2: "firsts" under its plain name, and the rates.
  std::printf(",\"misses\":%" PRIu64, c.firsts);
  if (rates.known) {
    std::printf(",\"per_second\":{\"requests\":%.3f,\"hits\":%.3f,\"misses\":%.3f}", rates.requests, rates.hits,
                rates.misses);
  } else {
    std::printf(",\"per_second\":null");
  }
}

void PrintJson(const std::vector<const Server*>& servers, std::int64_t now) {
  std::printf("{\"schema_version\":%d,\"time\":\"%s\",\"servers\":[", kJsonSchemaVersion, WallTime(true).c_str());
  bool first = true;
  for (const Server* server : servers) {
    const LiveCountersLayout& s = *server->layout;
    std::printf("%s{\"role\":\"%s\",", first ? "" : ",", s.grcs ? "GRCS" : "LRCS");
    first = false;
    if (!s.grcs) std::printf("\"lrcs\":%d,", s.lrcsNumber);
    const std::string host = HostOf(s);
    std::printf("\"pid\":%d,\"host\":\"%s\",\"mode\":%d,\"state\":\"%s\",\"seconds\":%.3f,", s.pid,
                host.c_str(), s.mode, StateName(s), static_cast<double>(now - s.startedNs) / 1e9);
    std::printf("\"rasters_cached\":%" PRIu64 ",\"bytes_held_or_promised\":%" PRIu64 ",\"budget_bytes\":%" PRIu64
                ",\"jobs_ended\":%" PRIu64 ",",
                s.rastersHeld.load(), s.bytesHeld.load(), s.budget, s.jobsEnded.load());
    if (s.jobsEnded.load() > 0) std::printf("\"last_job_ended\":%d,", s.lastJobEnded.load());
    if (HasGlobalCache(s)) {
      std::printf("\"global_dir\":{\"fetches_in_flight\":%" PRId64 ",\"fetches_done\":%" PRIu64
                  ",\"fetches_failed\":%" PRIu64 ",\"copies_in_flight\":%" PRId64
                  ",\"copies_done\":%" PRIu64 ",\"copies_failed\":%" PRIu64 "},",
                  s.fetchesInFlight.load(), s.fetchesDone.load(), s.fetchesFailed.load(),
                  s.copiesInFlight.load(), s.copiesDone.load(), s.copiesFailed.load());
    }
    std::printf("\"total\":{");
    JsonCounts(Snapshot(s.total), OldestParkedNs(s, now), ServerRates(*server));
    std::printf("},\"clients_are\":\"%s\",\"clients\":[", s.clientsAreLrcs ? "LRCS" : "worker");
    bool firstClient = true;
    for (int slot = 0; slot < kLiveClientCapacity; ++slot) {
      const LiveCountClient& client = s.clients[slot];
      if (client.used.load(std::memory_order_acquire) == 0) break;
      std::printf("%s{\"id\":%d,", firstClient ? "" : ",", client.id);
      firstClient = false;
      const Counts counts = Snapshot(client.counts);
      JsonCounts(counts, ParkedForNs(counts, now), ClientRates(*server, slot));
      std::printf("}");
    }
    std::printf("],\"clients_not_shown\":%" PRIu64, s.clientsOverflowed.load());
    // Schema 2.
    std::printf(",\"layout\":%d,\"run\":", server->known->version);
    if (s.runPid > 0) {
      std::printf("{\"grcs_pid\":%d,\"grcs_host\":\"%s\"}", s.runPid, Printable(s.runHost).c_str());
    } else {
      std::printf("null");
    }
    std::int32_t job = 0;
    if (RequestJob(s, &job)) {
      std::printf(",\"latest_request_job\":%d}", job);
    } else {
      std::printf(",\"latest_request_job\":null}");
    }
  }
  std::printf("]}\n");
}

// The runs of the servers shown, and how many servers are of no known run.
struct Runs {
  std::vector<std::string> known;
  int unknown = 0;
  bool several() const { return known.size() + (unknown > 0 ? 1 : 0) > 1; }
};

Runs RunsOf(const std::vector<const Server*>& servers) {
  Runs runs;
  for (const Server* server : servers) {
    const std::string run = RunOf(*server->layout);
    if (run.empty()) {
      ++runs.unknown;
    } else if (std::find(runs.known.begin(), runs.known.end(), run) == runs.known.end()) {
      runs.known.push_back(run);
    }
  }
  return runs;
}

std::string RunsLine(const Runs& runs) {
  if (runs.known.empty() && runs.unknown == 0) return "no server shown";
  if (!runs.several() && runs.unknown == 0) return "run " + runs.known[0] + " (its GRCS's pid@host)";
  std::string line = std::to_string(runs.known.size()) + (runs.known.size() == 1 ? " run" : " runs") +
                     " (GRCS pid@host):";
  for (const std::string& run : runs.known) line += " " + run;
  if (runs.unknown > 0) line += Format("; %d server%s of no known run", runs.unknown, runs.unknown == 1 ? "" : "s");
  if (runs.known.size() > 1) line += "; --run PID shows one";
  return line;
}

// The view of --watch on a terminal of `columns` by `rows`: a header, the
// servers in two lines each, then a line per worker (per LRCS at a GRCS
// that serves LRCSs) for as many as fit, and a line for those that do not.
// No line is longer than the terminal is wide: none wraps, and the screen
// never scrolls. The last view keeps a row free below it for the shell.
std::vector<std::string> TerminalView(const std::vector<const Server*>& servers, double seconds, int columns,
                                      int rows, bool last, std::int64_t now) {
  std::vector<std::string> lines;
  const int room = std::max(1, rows - (last ? 2 : 0));  // rows for all but the last words
  std::uint64_t workers = 0;
  for (const Server* server : servers) {
    const LiveCountersLayout& s = *server->layout;
    if (s.clientsAreLrcs) continue;
    workers += s.clientsOverflowed.load();
    for (const LiveCountClient& client : s.clients) {
      if (client.used.load(std::memory_order_acquire) == 0) break;
      ++workers;
    }
  }
  lines.push_back(Format("TesseraStat  %s  on %s  every %gs  %zu server%s, %" PRIu64 " worker%s",
                         WallTime(false).c_str(), ThisHostName().c_str(), seconds, servers.size(),
                         servers.size() == 1 ? "" : "s", workers, workers == 1 ? "" : "s"));
  const Runs runs = RunsOf(servers);
  lines.push_back(RunsLine(runs));
  const bool severalRuns = runs.several();

  // The servers, as many as fit (a line says how many do not).
  std::size_t shownServers = servers.size();
  if (static_cast<int>(lines.size() + 2 * servers.size()) > room) {
    shownServers = static_cast<std::size_t>(std::max(0, (room - static_cast<int>(lines.size()) - 1) / 2));
  }
  for (std::size_t i = 0; i < shownServers; ++i) {
    const Server& server = *servers[i];
    const LiveCountersLayout& s = *server.layout;
    const char* state = StateName(s);
    const bool ended = std::strcmp(state, "ended") == 0;
    const std::string up = ended ? "" : Duration(static_cast<std::uint64_t>(now - s.startedNs));
    std::string first = Format("%-6s pid %-7d %-8s %7s  mode %d  cached %" PRIu64 ", %s", ServerName(s).c_str(),
                               s.pid, state, up.c_str(), s.mode, s.rastersHeld.load(),
                               Bytes(s.bytesHeld.load()).c_str());
    if (s.budget > 0) first += " of " + Bytes(s.budget);
    if (severalRuns) {
      const std::string run = RunOf(s);
      first += "  run " + (run.empty() ? std::string("?") : run);
    }
    lines.push_back(first);
    const Rates r = ServerRates(server);
    const Counts t = Snapshot(s.total);
    std::string second = Format("  req/s %6s  hit/s %6s  miss/s %6s  parked %" PRId64,
                                Rate(r.requests, r.known).c_str(), Rate(r.hits, r.known).c_str(),
                                Rate(r.misses, r.known).c_str(), t.parkedNow);
    if (t.parkedNow > 0) second += " for " + Duration(OldestParkedNs(s, now));
    second += "  " + JobText(s);
    lines.push_back(second);
  }
  if (shownServers < servers.size()) {
    lines.push_back(Format("%zu more server%s not shown (a taller terminal shows them, as does --json)",
                           servers.size() - shownServers, servers.size() - shownServers == 1 ? "" : "s"));
  }

  // The clients of the servers shown: workers first, then the LRCSs that
  // are a GRCS's clients.
  struct Row {
    const Server* server;
    int slot;
  };
  std::vector<Row> table;
  std::uint64_t pastTables = 0;
  for (const bool lrcsClients : {false, true}) {
    for (std::size_t i = 0; i < shownServers; ++i) {
      const LiveCountersLayout& s = *servers[i]->layout;
      if ((s.clientsAreLrcs != 0) != lrcsClients) continue;
      pastTables += lrcsClients ? 0 : s.clientsOverflowed.load();
      for (int slot = 0; slot < kLiveClientCapacity && s.clients[slot].used.load(std::memory_order_acquire) != 0;
           ++slot) {
        table.push_back({servers[i], slot});
      }
    }
  }
  const int space = room - static_cast<int>(lines.size());
  std::size_t shownRows = 0;
  if (!table.empty() && space >= 2) {
    shownRows = static_cast<int>(table.size()) + 1 <= space ? table.size() : static_cast<std::size_t>(space - 2);
  }
  if (shownRows > 0) {
    lines.push_back(Format("%-6s %7s %7s %7s %8s %8s %7s %6s %8s %6s", "server", "worker", "req/s", "hit/s",
                           "ACQUIRE", "hits", "miss", "abort", "longest", "parked"));
  }
  for (std::size_t i = 0; i < shownRows; ++i) {
    const Server& server = *table[i].server;
    const LiveCountClient& client = server.layout->clients[table[i].slot];
    const Counts c = Snapshot(client.counts);
    const Rates r = ClientRates(server, table[i].slot);
    const std::string id =
        server.layout->clientsAreLrcs ? "LRCS " + std::to_string(client.id) : std::to_string(client.id);
    lines.push_back(Format("%-6s %7s %7s %7s %8" PRIu64 " %8" PRIu64 " %7" PRIu64 " %6" PRIu64 " %8s %6s",
                           ServerName(*server.layout).c_str(), id.c_str(), Rate(r.requests, r.known).c_str(),
                           Rate(r.hits, r.known).c_str(), c.acquires, Hits(c), c.firsts, c.aborts,
                           c.waits > 0 ? Duration(c.longestWaitNs).c_str() : "-",
                           c.parkedNow > 0 ? Duration(ParkedForNs(c, now)).c_str() : "-"));
  }
  // Those not shown: workers first, then LRCSs.
  std::uint64_t hiddenWorkers = pastTables, hiddenLrcs = 0;
  for (std::size_t i = shownRows; i < table.size(); ++i) {
    ++(table[i].server->layout->clientsAreLrcs ? hiddenLrcs : hiddenWorkers);
  }
  if (hiddenWorkers + hiddenLrcs > 0 && static_cast<int>(lines.size()) < room) {
    std::string line = "not shown:";
    if (hiddenWorkers > 0) line += Format(" %" PRIu64 " more worker%s", hiddenWorkers, hiddenWorkers == 1 ? "" : "s");
    if (hiddenLrcs > 0) {
      line += Format("%s %" PRIu64 " LRCS%s (as clients)", hiddenWorkers > 0 ? "," : "", hiddenLrcs,
                     hiddenLrcs == 1 ? "" : "s");
    }
    if (pastTables > 0) line += Format(" (%" PRIu64 " past the servers' tables, in the totals only)", pastTables);
    line += "; a taller terminal or --json shows them";
    lines.push_back(line);
  }
  if (last) lines.push_back("TesseraStat: every server shown has ended");
  if (static_cast<int>(lines.size()) > rows) lines.resize(static_cast<std::size_t>(rows));
  for (std::string& line : lines) {
    if (static_cast<int>(line.size()) > columns) line.resize(static_cast<std::size_t>(columns));
  }
  return lines;
}

// Draws a view over the last, from the top left corner: each line cleared
// as it is written, no newline after the bottom row (which would scroll),
// and what the last view had below this one cleared.
void Draw(const std::vector<std::string>& lines, int rows) {
  std::string screen = "\x1b[H";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    screen += "\x1b[2K" + lines[i];
    if (i + 1 < lines.size()) screen += "\n";
  }
  if (static_cast<int>(lines.size()) < rows) screen += "\n\x1b[J";
  std::fputs(screen.c_str(), stdout);
  std::fflush(stdout);
}

void Print(const Options& options, const std::map<std::string, std::unique_ptr<Server>>& servers) {
  const std::int64_t now = LiveClockNs();
  if (options.json) {
    PrintJson(Ordered(servers), now);
  } else {
    PrintText(Ordered(servers), now);
  }
  std::fflush(stdout);
}

int Usage(const char* message) {
  std::fprintf(stderr, "TesseraStat: %s\n%s", message, kUsage);
  return 2;
}

// A process id of the command line; 0 when `text` is none.
int ProcessIdArgument(const std::string& text) {
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9') || *end != '\0' || pid <= 0 || pid > 0x7fffffff) return 0;
  return static_cast<int>(pid);
}

int Run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("TesseraStat %s\n", TESSERA_VERSION);
      return 0;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--watch") {
      options.watch = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        char* end = nullptr;
        options.seconds = std::strtod(argv[++i], &end);
        if (*end != '\0' || !(options.seconds >= 0.05 && options.seconds <= 3600)) {
          return Usage("--watch takes a number of seconds from 0.05 to 3600");
        }
      }
    } else if (arg == "--pid") {
      options.pid = i + 1 < argc ? ProcessIdArgument(argv[++i]) : 0;
      if (options.pid == 0) return Usage("--pid takes a process id");
    } else if (arg == "--run") {
      const std::string run = i + 1 < argc ? argv[++i] : "";
      const std::size_t at = run.find('@');
      options.runPid = ProcessIdArgument(run.substr(0, at));
      if (at != std::string::npos) options.runHost = run.substr(at + 1);
      if (options.runPid == 0 || (at != std::string::npos && options.runHost.empty())) {
        return Usage("--run takes the process id of a run's GRCS, with its host after an @ if need be");
      }
    } else {
      return Usage(("unknown argument \"" + arg + "\"").c_str());
    }
  }
  const std::string which = options.runPid != 0 ? " of run " + std::to_string(options.runPid) +
                                                      (options.runHost.empty() ? "" : "@" + options.runHost)
                                                : "";

  Finder finder;
  std::map<std::string, std::unique_ptr<Server>> servers;
  FindServers(options, &finder, &servers);
  if (!options.watch) {
    if (servers.empty()) {
      std::fprintf(stderr, "TesseraStat: no Tessera server of yours%s runs on this host\n", which.c_str());
      return 1;
    }
    Print(options, servers);
    return 0;
  }

  // Watching: as top does on a terminal, each view replaces the last.
  const bool terminal = !options.json && isatty(STDOUT_FILENO) != 0;
  const auto pause = std::chrono::duration<double>(options.seconds);
  // Looked for often enough not to miss a short run, whatever the pace.
  const auto lookAgain = std::min<std::chrono::duration<double>>(pause, std::chrono::milliseconds(20));
  bool announced = false;
  while (servers.empty()) {
    if (!announced) {
      std::fprintf(stderr, "TesseraStat: waiting for a Tessera server of yours%s on this host\n", which.c_str());
      announced = true;
    }
    std::this_thread::sleep_for(lookAgain);
    FindServers(options, &finder, &servers);
  }
  for (;;) {
    // Servers that start later (LRCSs spawned after the GRCS) join the view.
    FindServers(options, &finder, &servers);
    ReadServers(&servers);
    bool allEnded = true;
    for (const auto& entry : servers) allEnded = allEnded && Ended(*entry.second);
    if (terminal) {
      // The size as it is now: a resized terminal gets a view that fits.
      int columns = 80, rows = 24;
      StandardOutputTerminalSize(&columns, &rows);
      Draw(TerminalView(Ordered(servers), options.seconds, columns, rows, allEnded, LiveClockNs()), rows);
    } else {
      Print(options, servers);
      if (!options.json) std::printf(allEnded ? "TesseraStat: every server shown has ended\n" : "--\n");
      std::fflush(stdout);
    }
    if (allEnded) return 0;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) { return tessera::Run(argc, argv); }
