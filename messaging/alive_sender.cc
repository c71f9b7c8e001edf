#include "messaging/alive_sender.h"

#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera {

AliveMessageSenderThrd aliveSender;

void AliveMessageSenderThrd::Start(MPI_Comm comm) {
  comm_ = comm;
  {
    MutexLock lock(&mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&AliveMessageSenderThrd::Run, this);
}

void AliveMessageSenderThrd::Stop() {
  {
    MutexLock lock(&mutex_);
    stop_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

bool AliveMessageSenderThrd::WaitForStop(std::chrono::milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + period;
  MutexLock lock(&mutex_);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    wake_.WaitFor(&mutex_, until - now);
  }
  return true;
}

void AliveMessageSenderThrd::SendAliveMessage() {
  MPI_Datatype aliveDatatype = MakeAliveDatatype();
  AliveMessage message{-1, -1, messageCode_};
  if (MPI_Send(&message, 1, aliveDatatype, 0, TAG_ALIVE, comm_) != MPI_SUCCESS &&
      !WaitForStop(kInterval) && !runShutDown) {
    MPI_Send(&message, 1, aliveDatatype, 0, TAG_ALIVE, comm_);
  }
  MPI_Type_free(&aliveDatatype);
}

void AliveMessageSenderThrd::Run() {
  using Clock = std::chrono::steady_clock;
  SendAliveMessage();
  Clock::time_point last = Clock::now();
  while (!WaitForStop(kInterval)) {
    // Once the run is shut down the controller may have ended: a message to
    // a process that is gone can end this one (a broken connection), while
    // the deletion of the rasters may still take a while.
    if (runShutDown) continue;
    if (Clock::now() - last >= kInterval) {
      SendAliveMessage();
      last = Clock::now();
    }
  }
}

}  // namespace tessera
