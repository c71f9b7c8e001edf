#include "messaging/process_state.h"

#include <cstring>

namespace tessera {

MPI_Comm parentComm = MPI_COMM_NULL;
std::int32_t lrcsNumber = 0;
std::int32_t initVerdict = -1;
std::atomic<bool> workerCrashed{false};

bool isGRCS() { return parentComm == MPI_COMM_NULL; }

void GetHostName(char* name, int* length) {
  std::memset(name, 0, kHostNameCapacity);
  MPI_Get_processor_name(name, length);
  if (char* dot = std::strchr(name, '.')) *dot = '\0';
  *length = static_cast<int>(std::strlen(name));
}

}  // namespace tessera
