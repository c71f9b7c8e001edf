#include "messaging/alive_sender.h"

#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera {

AliveMessageSenderThrd aliveSender;

void AliveMessageSenderThrd::Start(MPI_Comm comm) {
  comm_ = comm;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&AliveMessageSenderThrd::Run, this);
}

void AliveMessageSenderThrd::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AliveMessageSenderThrd::WaitForStop(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, period, [this] { return stop_; });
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
