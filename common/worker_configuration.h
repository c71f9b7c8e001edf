// The worker configuration file: which server and worker processes make up
// the job, with their MPI spawn hints and arguments. The GRCS reads it during
// start-up; the reference controller reads the same file the same way, since
// it must make the same spawns as their root.
#ifndef TESSERA_COMMON_WORKER_CONFIGURATION_H_
#define TESSERA_COMMON_WORKER_CONFIGURATION_H_

#include <cstdint>
#include <string>

#include "wire/spawn_tables.h"

namespace tessera {

// Longest line, line end excluded.
constexpr int kMaxConfigurationLine = 2047;

// Fills lrcsEntries, workerEntries and workerCommand from the file at `path`,
// accepting at most `workerLimit` worker lines (the rest are counted and
// reported). MPI must be initialised. Returns false for a file that cannot
// be read or is malformed; the reason was reported (unless `quiet`) and
// start-up must fail. The tables hold what was read before the failure.
// With `serversMode` above 0, a server line whose -sharedRCmode is another
// (or missing) is malformed too: every server of a job runs the GRCS's mode,
// and one that does not would hang the job.
// With `serversMode` above 0 too, the worker program must be there to run
// when a worker line has no host hint (it runs on this host).
// With `globalDirectory` (the GRCS's -GRCSdir, in a mode with the global
// cache), a server line whose -GRCSdir is another directory on this host is
// malformed as well: the job's servers must share one.
bool ReadWorkerConfiguration(const std::string& path, int workerLimit, bool quiet = false,
                             std::int32_t serversMode = 0, const std::string& globalDirectory = "");

// Why the spawn of `entry` (a server line when `server`, running `command`)
// failed, as far as can be told here: "the worker line on line 3 could not
// be started on host node9: ..." with the program missing, or the host not
// in the job.
std::string SpawnFailure(const SpawnEntry& entry, const std::string& command, bool server);

// Frees every entry of both tables and empties them.
void ClearSpawnTables();

// "[HH:MM:SS] Controller: " and the formatted text on standard output, flushed.
void LogControllerLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera

#endif  // TESSERA_COMMON_WORKER_CONFIGURATION_H_
