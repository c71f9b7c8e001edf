// TesseraStat: the live counters of the Tessera servers running on this
// host for this user, read from their segments (TesseraStats<pid>) without
// a word to the servers. Prints them once, as text or JSON, or refreshes
// them like top until the servers end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/live_counters.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace tessera {
namespace {

const char* const kUsage =
    "Usage: TesseraStat [--json] [--watch [SECONDS]] [--pid PID]\n"
    "\n"
    "Shows the live counters of the Tessera servers (GRCS and LRCSs) that run on this\n"
    "host as this user: rasters held and their bytes against the budget, requests,\n"
    "firsts, rasters made, hits by tier, ABORT answers, parked requests and waits,\n"
    "copies to and fetches from the global cache, per server and per worker. The\n"
    "servers are not asked: each keeps its counters in /dev/shm/TesseraStats<pid>.\n"
    "\n"
    "  --json            print JSON instead of text (with --watch: one line per refresh)\n"
    "  --watch [SECONDS] refresh every SECONDS (default 1) until every server shown has\n"
    "                    ended, then show their last counts; waits for servers to start\n"
    "  --pid PID         only the server of this process id\n"
    "  --help            print this text\n"
    "  --version         print the version\n"
    "\n"
    "Exit status: 0 when servers were shown, 1 when none runs, 2 for a wrong command line.\n";

const char* const kModeNames[] = {"",        "M_LRCS",          "D_LRCS",          "MD_LRCS",
                                  "GRCS",    "M_LRCS_AND_GRCS", "D_LRCS_AND_GRCS", "MD_LRCS_AND_GRCS"};

struct Options {
  bool json = false;
  bool watch = false;
  double seconds = 1.0;
  int pid = 0;
};

// One server's segment and a snapshot of its counters. The segment
// is read through its descriptor, never mapped: anyone who may open it may
// cut it short, and a mapping touched past the segment's end kills its
// reader (SIGBUS), where a read comes back short.
struct Server {
  std::unique_ptr<SharedSegment> segment;
  std::unique_ptr<LiveCountersLayout> layout{new LiveCountersLayout()};
  std::size_t lastRead = 0;  // bytes the last snapshot read
};

// Reads a fresh snapshot of the server's counters; false when the segment
// is shorter than its layout now, or holds no counters of this layout any
// more. Each count is one the server had; several may be a few events
// apart, as through a mapping.
bool ReadSnapshot(Server& server) {
  server.lastRead = server.segment->ReadAt(0, server.layout.get(), sizeof(LiveCountersLayout));
  // The server wrote the magic last: what it wrote before is seen now.
  std::atomic_thread_fence(std::memory_order_acquire);
  return server.lastRead == sizeof(LiveCountersLayout) &&
         std::memcmp(server.layout->magic, kLiveCountersMagic, sizeof(kLiveCountersMagic)) == 0 &&
         server.layout->layoutSize == sizeof(LiveCountersLayout);
}

// Null for a segment that is gone, another user's, of another version,
// still being set up or cut short already.
std::unique_ptr<Server> OpenServer(const std::string& name) {
  auto server = std::make_unique<Server>();
  try {
    server->segment = SharedSegment::Open(name, SegmentAccess::kReadOnly);
  } catch (const SharedMemoryError&) {
    return nullptr;
  }
  if (server->segment->sizeAsOpened() != sizeof(LiveCountersLayout) || !ReadSnapshot(*server)) {
    return nullptr;
  }
  return server;
}

// The running servers' segments, keyed by name; those already open stay.
void FindServers(const Options& options, std::map<std::string, std::unique_ptr<Server>>* servers) {
  for (const std::string& name : SharedSegment::NamesStartingWith(kLiveCountersPrefix)) {
    if (servers->count(name) != 0) continue;
    const char* digits = name.c_str() + std::strlen(kLiveCountersPrefix);
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || pid <= 0) continue;
    if (options.pid != 0 && pid != options.pid) continue;
    if (ProcessGone(static_cast<int>(pid))) continue;  // a killed server's leftover
    std::unique_ptr<Server> server = OpenServer(name);
    if (server != nullptr && server->layout->pid == pid) (*servers)[name] = std::move(server);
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
    if (read < sizeof(LiveCountersLayout)) {
      std::fprintf(stderr,
                   "TesseraStat: %s was cut short (%zu of its %zu bytes are left); its server is "
                   "shown no more\n",
                   entry->first.c_str(), read, sizeof(LiveCountersLayout));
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

// GRCS first, then the LRCSs by number.
std::vector<const LiveCountersLayout*> Ordered(
    const std::map<std::string, std::unique_ptr<Server>>& servers) {
  std::vector<const LiveCountersLayout*> out;
  for (const auto& entry : servers) out.push_back(entry.second->layout.get());
  std::sort(out.begin(), out.end(), [](const LiveCountersLayout* a, const LiveCountersLayout* b) {
    if (a->grcs != b->grcs) return a->grcs > b->grcs;
    if (a->lrcsNumber != b->lrcsNumber) return a->lrcsNumber < b->lrcsNumber;
    return a->pid < b->pid;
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

std::string Bytes(std::uint64_t bytes) {
  char text[32];
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) {
    std::snprintf(text, sizeof(text), "%" PRIu64 " B", bytes);
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  }
  return text;
}

// The host name as the segment has it: printable ASCII within its field
// (anything else would reach the terminal or the JSON as it is).
std::string HostOf(const LiveCountersLayout& s) {
  std::string host;
  for (std::size_t i = 0; i < sizeof(s.host) && s.host[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(s.host[i]);
    host += c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
  }
  return host;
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

void PrintText(const std::vector<const LiveCountersLayout*>& servers, std::int64_t now) {
  for (const LiveCountersLayout* sp : servers) {
    const LiveCountersLayout& s = *sp;
    const Counts t = Snapshot(s.total);
    const int mode = s.mode >= 1 && s.mode <= 7 ? s.mode : 0;
    std::printf("%s on %s, pid %d, sharing mode %d %s: %s", ServerName(s).c_str(), HostOf(s).c_str(),
                s.pid, s.mode, kModeNames[mode], StateName(s));
    if (std::strcmp(StateName(s), "ended") != 0) {
      std::printf(" for %.1f s", static_cast<double>(now - s.startedNs) / 1e9);
    }
    const std::uint64_t held = s.rastersHeld.load(), bytes = s.bytesHeld.load();
    std::printf("\n  rasters cached %" PRIu64 "; bytes held or promised %s", held, Bytes(bytes).c_str());
    if (s.budget > 0) {
      std::printf(" of the %s budget (%.1f %%)", Bytes(s.budget).c_str(),
                  100.0 * static_cast<double>(bytes) / static_cast<double>(s.budget));
    }
    const std::uint64_t jobsEnded = s.jobsEnded.load();
    std::printf("; jobs ended %" PRIu64, jobsEnded);
    if (jobsEnded > 0) std::printf(" (the last: id %d)", s.lastJobEnded.load());
    std::printf("\n");
    std::printf("  requests: %" PRIu64 " ACQUIRE, %" PRIu64 " COMMIT; firsts %" PRIu64 ", made %" PRIu64
                ", makers gave up %" PRIu64 ", ABORT answers %" PRIu64 "\n",
                t.acquires, t.commits, t.firsts, t.makes, t.cancels, t.aborts);
    std::printf("  hits: shared memory %" PRIu64 ", local dir %" PRIu64 ", global dir %" PRIu64,
                t.hits[0], t.hits[1], t.hits[2]);
    const double rate = HitRate(t);
    if (rate >= 0) std::printf("; hit rate %.1f %% of ACQUIREs", rate);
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
                "ACQUIRE", "COMMIT", "firsts", "made", "memory", "local", "global", "aborts", "waits",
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

void JsonCounts(const Counts& c, std::uint64_t parkedForNs) {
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
}

void PrintJson(const std::vector<const LiveCountersLayout*>& servers, std::int64_t now) {
  std::printf("{\"servers\":[");
  bool first = true;
  for (const LiveCountersLayout* sp : servers) {
    const LiveCountersLayout& s = *sp;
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
    JsonCounts(Snapshot(s.total), OldestParkedNs(s, now));
    std::printf("},\"clients_are\":\"%s\",\"clients\":[", s.clientsAreLrcs ? "LRCS" : "worker");
    bool firstClient = true;
    for (const LiveCountClient& client : s.clients) {
      if (client.used.load(std::memory_order_acquire) == 0) break;
      std::printf("%s{\"id\":%d,", firstClient ? "" : ",", client.id);
      firstClient = false;
      const Counts counts = Snapshot(client.counts);
      JsonCounts(counts, ParkedForNs(counts, now));
      std::printf("}");
    }
    std::printf("],\"clients_not_shown\":%" PRIu64 "}", s.clientsOverflowed.load());
  }
  std::printf("]}\n");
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
      char* end = nullptr;
      const long pid = i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
      if (end == nullptr || *end != '\0' || pid <= 0 || pid > 0x7fffffff) {
        return Usage("--pid takes a process id");
      }
      options.pid = static_cast<int>(pid);
    } else {
      return Usage(("unknown argument \"" + arg + "\"").c_str());
    }
  }

  std::map<std::string, std::unique_ptr<Server>> servers;
  FindServers(options, &servers);
  if (!options.watch) {
    if (servers.empty()) {
      std::fprintf(stderr, "TesseraStat: no Tessera server of yours runs on this host\n");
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
      std::fprintf(stderr, "TesseraStat: waiting for a Tessera server of yours on this host\n");
      announced = true;
    }
    std::this_thread::sleep_for(lookAgain);
    FindServers(options, &servers);
  }
  for (;;) {
    // Servers that start later (LRCSs spawned after the GRCS) join the view.
    FindServers(options, &servers);
    ReadServers(&servers);
    bool allEnded = true;
    for (const auto& entry : servers) allEnded = allEnded && Ended(*entry.second);
    if (terminal) std::fputs("\x1b[H\x1b[2J", stdout);
    Print(options, servers);
    if (!terminal && !options.json && !allEnded) std::printf("--\n");
    if (allEnded) {
      if (!options.json) std::printf("TesseraStat: every server shown has ended\n");
      return 0;
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace
}  // namespace tessera

int main(int argc, char** argv) { return tessera::Run(argc, argv); }
