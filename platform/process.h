// Processes of this machine, by id: what the reference controller needs to
// stop a worker on purpose; and how this process takes a peer's going.
#ifndef TESSERA_PLATFORM_PROCESS_H_
#define TESSERA_PLATFORM_PROCESS_H_

#include <string>

namespace tessera {

int CurrentProcessId();
// Ends the process at once, as a crash would (SIGKILL; on Windows
// TerminateProcess with exit code 1). False when it could not.
bool KillProcess(int pid);
// True while the process runs (a process that has ended but is not yet
// reaped does not count; one whose main thread alone has ended, while
// others run on, does).
bool ProcessRunning(int pid);
// True only when no process of that id runs on this machine (none exists,
// or it has ended and waits to be reaped; not while any of its threads
// runs): what proves that a name carrying the id is a dead process's
// leftover. A process that cannot be looked at (another user's) is not
// gone.
bool ProcessGone(int pid);

// True while the process is stopped (SIGSTOP, a debugger): it runs, but
// answers nothing. Always false on Windows, which stops no process as a
// whole.
bool ProcessStopped(int pid);

// This machine's host name, as the system gives it (gethostname).
std::string ThisHostName();

// The login name of user `uid`, or its number when it has none. On Windows
// only this process's own user is named.
std::string UserName(long uid);

// This process's user id: the uid on POSIX; on Windows the relative
// identifier of the user's SID (its last part), which tells users of one
// machine or domain apart.
long OwnUserId();

// The parent of process `pid` (of this host), or 0 when it cannot be told.
int ParentProcessOf(int pid);

// From now on a write to a connection whose other end has gone fails with
// an error instead of ending this process (SIGPIPE on POSIX; Windows always
// fails such a write, and this does nothing). A server outlives workers
// that end before it, and MPI writes to them.
void SurviveBrokenConnections();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_PROCESS_H_
