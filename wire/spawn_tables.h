// The processes that the GRCS and the controller spawn together: one entry per
// server line and per worker line of the worker configuration file.
//
// Process-wide. Filled once by the configuration reader during start-up,
// before any other thread exists; afterwards only the spawns (intercomm,
// spawnError), crash recovery (a respawn into its entry) and termination
// (freeing) change an entry. The listener reads the intercomms.
#ifndef TESSERA_WIRE_SPAWN_TABLES_H_
#define TESSERA_WIRE_SPAWN_TABLES_H_

#include <mpi.h>

#include <string>
#include <vector>

namespace tessera {

// Attempts at respawning a crashed worker before it is given up. The
// respawn is collective over the world with the controller as root, so the
// GRCS and the controller both make exactly this many, stopping together
// at the first that succeeds.
constexpr int kMaxRespawnAttempts = 30;

constexpr int kMaxLrcsEntries = 32;
constexpr int kMaxWorkerEntries = 128;
// Argument slots of an entry, the terminating null included.
constexpr int kSpawnArgSlots = 64;
// Capacity of workerCommand, terminator included.
constexpr std::size_t kCommandCapacity = 260;

struct SpawnEntry {
  std::vector<std::string> argv;  // the arguments, without the command
  MPI_Info info = MPI_INFO_NULL;  // spawn hints from the line's key/value pairs
  MPI_Comm intercomm = MPI_COMM_NULL;
  int spawnError = MPI_SUCCESS;
  // Index of the server line that came before this worker line in the file,
  // -1 when none did. The controller assigns the worker to that server.
  int precedingServer = -1;
  int line = 0;  // its line in the worker configuration file

  // The arguments as MPI_Comm_spawn takes them: null-terminated, and valid
  // as long as argv is not changed.
  std::vector<char*> SpawnArgv();
};

// Server lines and worker lines, in file order. Their capacity is reserved
// up front, so entries never move: the listener keeps pointers into them.
extern std::vector<SpawnEntry> lrcsEntries;
extern std::vector<SpawnEntry> workerEntries;
// The executable of the last accepted worker line; every worker runs it.
extern std::string workerCommand;

}  // namespace tessera

#endif  // TESSERA_WIRE_SPAWN_TABLES_H_
