#include "common/server_leftovers.h"

#include "common/live_counters.h"
#include "platform/shared_memory.h"
#include "wire/bell_board.h"

namespace tessera {

int ReclaimWhatDeadServersLeft() {
  return SharedSegment::ReclaimUnheldStartingWith(kBellBoardPrefix) +
         SharedSegment::ReclaimUnheldStartingWith(kLiveCountersPrefix) +
         SharedSegment::ReclaimWhatTheDeadLeft();
}

}  // namespace tessera
