#include "messaging/process_state.h"

namespace tessera {

MPI_Comm parentComm = MPI_COMM_NULL;
std::int32_t lrcsNumber = 0;
std::int32_t initVerdict = -1;
std::atomic<bool> workerCrashed{false};

bool isGRCS() { return parentComm == MPI_COMM_NULL; }

}  // namespace tessera
