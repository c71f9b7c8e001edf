#include "wire/mpi_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessera {

namespace {

// Polls right after a message are cheap and catch the next one of a burst
// without delay; after that the sleeps grow to the ceiling.
constexpr int kBusyPolls = 200;
constexpr std::chrono::microseconds kFirstSleep{20};
constexpr std::chrono::microseconds kLongestSleep{1000};

template <typename Poll>
int PollGently(Poll poll) {
  std::chrono::microseconds sleep = kFirstSleep;
  for (int polls = 0;; ++polls) {
    int done = 0;
    const int rc = poll(&done);
    if (rc != MPI_SUCCESS || done) return rc;
    if (polls >= kBusyPolls) {
      std::this_thread::sleep_for(sleep);
      sleep = std::min(sleep * 2, kLongestSleep);
    }
  }
}

}  // namespace

int WaitAnyGently(int count, MPI_Request requests[], int* index, MPI_Status* status) {
  return PollGently([&](int* done) { return MPI_Testany(count, requests, index, done, status); });
}

int WaitGently(MPI_Request* request, MPI_Status* status) {
  return PollGently([&](int* done) { return MPI_Test(request, done, status); });
}

int RecvGently(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
               MPI_Status* status) {
  MPI_Request request;
  const int rc = MPI_Irecv(buffer, count, type, source, tag, comm, &request);
  if (rc != MPI_SUCCESS) return rc;
  return WaitGently(&request, status);
}

}  // namespace tessera
