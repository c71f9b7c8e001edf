// What servers of this host that died leave in /dev/shm: their bell boards,
// their live counters and what their records of held rasters hold. A
// server that starts reclaims it; so does the end of a run that lost a
// server, so that nothing waits for the next start.
#ifndef TESSERA_COMMON_SERVER_LEFTOVERS_H_
#define TESSERA_COMMON_SERVER_LEFTOVERS_H_

#include <string>
#include <vector>

namespace tessera {

// A live server of this host, as its live counters show it.
struct ServerOfThisHost {
  int pid = 0;
  std::string user;      // its user's name
  bool readable = false;  // this user's: what follows is known
  bool lrcs = false;
  int mode = 0;
  // Started by the launcher that started this process: of this job (a
  // job's processes of one host are all children of its launcher there).
  bool sameJob = false;
  int launcher = 0;  // the process that started it, which tells its job
};

// The live servers of this host, but this process, as their boards and
// counters in /dev/shm show them: this user's that serve with their role
// and mode; those that only start, and other users' (whose counters only
// they may read), with their user alone.
std::vector<ServerOfThisHost> ServersOfThisHost();

// The processes of this job's other servers of this host but `grcs` (the
// GRCS's process, or 0), as their bell boards show them: what an LRCS
// makes of it at its start, before any server serves and shows counters.
std::vector<int> OtherServersOfThisJobHere(int grcs);

// Removes, of this user's, every board and counters segment nobody holds
// (their servers are gone), and releases what the records of dead
// processes hold. Safe beside live servers of other runs: what a live
// process holds stays. Returns how many names went.
int ReclaimWhatDeadServersLeft();

}  // namespace tessera

#endif  // TESSERA_COMMON_SERVER_LEFTOVERS_H_
