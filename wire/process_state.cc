#include "wire/process_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/mutex.h"

namespace tessera {

MPI_Comm parentComm = MPI_COMM_NULL;
std::int32_t lrcsNumber = 0;
std::int32_t initVerdict = -1;
int startUpExitStatus = 0;
std::atomic<bool> workerCrashed{false};
std::atomic<bool> runShutDown{false};
std::atomic<bool> grcsLost{false};

bool isGRCS() { return parentComm == MPI_COMM_NULL; }

namespace {

Mutex retiredMutex;
std::vector<MPI_Comm> retired TS_GUARDED_BY(retiredMutex);

}  // namespace

void RetireConnection(MPI_Comm comm) {
  MutexLock lock(&retiredMutex);
  retired.push_back(comm);
}

bool IsRetiredConnection(MPI_Comm comm) {
  MutexLock lock(&retiredMutex);
  return std::find(retired.begin(), retired.end(), comm) != retired.end();
}

void FreeRetiredConnections() {
  MutexLock lock(&retiredMutex);
  for (MPI_Comm& comm : retired) MPI_Comm_free(&comm);
  retired.clear();
}

void GetHostName(char* name, int* length) {
  std::memset(name, 0, kHostNameCapacity);
  MPI_Get_processor_name(name, length);
  if (char* dot = std::strchr(name, '.')) *dot = '\0';
  *length = static_cast<int>(std::strlen(name));
}

}  // namespace tessera
