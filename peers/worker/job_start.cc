#include "peers/worker/job_start.h"

#include <algorithm>
#include <cstring>

#include "peers/job_protocol.h"
#include "platform/process.h"
#include "wire/mpi_wait.h"
#include "wire/process_state.h"

namespace tessera::job {

int GreetControllerAndAwaitStart(MPI_Comm parent) {
  Hello hello{};
  hello.pid = CurrentProcessId();
  char host[kHostNameCapacity];
  int length = 0;
  GetHostName(host, &length);
  std::memcpy(hello.host, host, std::min<std::size_t>(length, sizeof(hello.host) - 1));
  MPI_Send(&hello, sizeof(hello), MPI_BYTE, 0, TAG_HELLO, parent);
  std::int32_t jobs = 0;
  RecvGently(&jobs, 1, MPI_INT, 0, TAG_START, parent, MPI_STATUS_IGNORE);
  return jobs;
}

}  // namespace tessera::job
