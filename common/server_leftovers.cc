#include "common/server_leftovers.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/live_counters.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "wire/bell_board.h"

namespace tessera {

namespace {

// The process id at the end of `name`, a counters' or a board's name
// ("TesseraBells4242"), or 0 when nothing but digits follows the prefix.
int ProcessInName(const std::string& name, const char* prefix) {
  const std::string digits = name.substr(std::strlen(prefix));
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(digits.c_str());
}

}  // namespace

std::vector<int> OtherServersOfThisJobHere(int grcs) {
  std::vector<int> servers;
  const int launcher = ParentProcessOf(CurrentProcessId());
  for (const std::string& name : SharedSegment::NamesStartingWith(kBellBoardPrefix)) {
    const int pid = ProcessInName(name, kBellBoardPrefix);
    if (pid <= 0 || pid == CurrentProcessId() || pid == grcs || SharedSegment::OwnerOf(name) != OwnUserId() ||
        ProcessGone(pid) || launcher == 0 || ParentProcessOf(pid) != launcher) {
      continue;
    }
    servers.push_back(pid);
  }
  return servers;
}

std::vector<ServerOfThisHost> ServersOfThisHost() {
  std::vector<ServerOfThisHost> servers;
  const int launcher = ParentProcessOf(CurrentProcessId());
  // A server shows its board as it starts, its counters once it serves:
  // either says it runs, the counters what it is.
  std::set<int> seen;
  for (const char* prefix : {kLiveCountersPrefix, kBellBoardPrefix}) {
    for (const std::string& name : SharedSegment::NamesStartingWith(prefix)) {
      ServerOfThisHost server;
      server.pid = ProcessInName(name, prefix);
      if (server.pid <= 0 || server.pid == CurrentProcessId() || seen.count(server.pid) > 0 ||
          ProcessGone(server.pid)) {
        continue;
      }
      const long owner = SharedSegment::OwnerOf(name);
      if (owner < 0) continue;
      seen.insert(server.pid);
      server.user = UserName(owner);
      server.launcher = ParentProcessOf(server.pid);
      server.sameJob = launcher != 0 && server.launcher == launcher;
      if (owner == OwnUserId() && prefix == kLiveCountersPrefix) {
        // The fields up to the mode: what says whether it holds rasters.
        LiveCountersLayout head{};
        constexpr std::size_t kHead = offsetof(LiveCountersLayout, mode) + sizeof(head.mode);
        try {
          const auto segment = SharedSegment::Open(name, SegmentAccess::kReadOnly);
          if (segment->ReadAt(0, &head, kHead) == kHead && head.pid == server.pid) {
            server.readable = true;
            server.lrcs = head.grcs == 0;
            server.mode = head.mode;
          }
        } catch (const SharedMemoryError&) {
        }
      }
      servers.push_back(server);
    }
  }
  return servers;
}

int ReclaimWhatDeadServersLeft() {
  return SharedSegment::ReclaimUnheldStartingWith(kBellBoardPrefix) +
         SharedSegment::ReclaimUnheldStartingWith(kLiveCountersPrefix) +
         SharedSegment::ReclaimWhatTheDeadLeft();
}

}  // namespace tessera
