// Tells the job's controller every five seconds that this LRCS is alive,
// until the run is shut down (`runShutDown`).
//
// One process-wide instance. Start and Stop are called by the main thread;
// the sender's own thread shares nothing else with the server.
#ifndef TESSERA_MESSAGING_ALIVE_SENDER_H_
#define TESSERA_MESSAGING_ALIVE_SENDER_H_

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/mutex.h"

namespace tessera {

class AliveMessageSenderThrd {
 public:
  static constexpr std::chrono::milliseconds kInterval{5000};

  // Starts the thread, which sends to rank 0 of `comm` on tag 12.
  void Start(MPI_Comm comm);
  // Tells the thread to stop and waits for it; it makes no MPI call after
  // this returns. Returns at once when it never started.
  void Stop();

  // Sends one AliveMessage {-1, -1, 18}; a failed send is tried once more
  // after the interval (cut short by Stop).
  void SendAliveMessage();

 private:
  void Run();
  // Waits up to `period` or until Stop; true when stopping.
  bool WaitForStop(std::chrono::milliseconds period) TS_EXCLUDES(mutex_);

  std::thread thread_;
  MPI_Comm comm_ = MPI_COMM_NULL;
  const std::int32_t messageCode_ = 18;
  Mutex mutex_;
  CondVar wake_;
  bool stop_ TS_GUARDED_BY(mutex_) = false;
};

extern AliveMessageSenderThrd aliveSender;

}  // namespace tessera

#endif  // TESSERA_MESSAGING_ALIVE_SENDER_H_
