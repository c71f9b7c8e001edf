// What servers of this host that died leave in /dev/shm: their bell boards,
// their live counters and what their records of held rasters hold. A
// server that starts reclaims it; so does the end of a run that lost a
// server, so that nothing waits for the next start.
#ifndef TESSERA_COMMON_SERVER_LEFTOVERS_H_
#define TESSERA_COMMON_SERVER_LEFTOVERS_H_

namespace tessera {

// Removes, of this user's, every board and counters segment nobody holds
// (their servers are gone), and releases what the records of dead
// processes hold. Safe beside live servers of other runs: what a live
// process holds stays. Returns how many names went.
int ReclaimWhatDeadServersLeft();

}  // namespace tessera

#endif  // TESSERA_COMMON_SERVER_LEFTOVERS_H_
