#include "messaging/worker_ports.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/raster_log.h"
#include "messaging/bells.h"
#include "platform/mutex.h"
#include "wire/process_state.h"
#include "wire/wire_records.h"

namespace tessera {

std::int32_t workerIds[kMaxWorkerSlots];
MPI_Comm workerComms[kMaxWorkerSlots];
char portNames[kMaxWorkerSlots][MPI_MAX_PORT_NAME];
std::int32_t workerCount = 0;

std::string ServiceName(const char* hostName, std::int32_t workerId) {
  return std::string(hostName) + std::to_string(workerId);
}

int SlotOfWorker(std::int32_t workerId) {
  for (int slot = 0; slot < workerCount; ++slot) {
    if (workerIds[slot] == workerId) return slot;
  }
  return -1;
}

std::int32_t ConnectWorkerPorts(const ServerSettings& settings) {
  workerCount = 0;
  char host[kHostNameCapacity];
  int hostLength = 0;
  GetHostName(host, &hostLength);
  for (int slot = 0; slot < kMaxWorkerSlots; ++slot) {
    workerIds[slot] = -1;
    workerComms[slot] = MPI_COMM_NULL;
  }

  for (;;) {
    std::int32_t id = -1;
    MPI_Recv(&id, 1, MPI_INT, 0, TAG_WORKER_IDS, parentComm, MPI_STATUS_IGNORE);
    if (id == -1) return workerCount;
    if (workerCount == kMaxWorkerSlots) {
      std::fprintf(stderr, "Tessera: LRCS %d serves at most %d workers; worker %d is not accepted\n",
                   lrcsNumber, kMaxWorkerSlots, id);
      std::fflush(stderr);
      continue;
    }
    if (SlotOfWorker(id) >= 0) {
      // Its service name is published already: a second port under it
      // would be accepted on for ever, since the worker finds the first.
      std::fprintf(stderr, "Tessera: worker %d was assigned to LRCS %d twice; the repeat is refused\n",
                   id, lrcsNumber);
      std::fflush(stderr);
      continue;
    }
    const int slot = workerCount;
    const std::string service = ServiceName(host, id);
    MPI_Open_port(MPI_INFO_NULL, portNames[slot]);
    // Before the worker can find its port: it looks for its bell at once.
    OfferWorkerBell(slot, portNames[slot]);
    if (MPI_Publish_name(service.c_str(), MPI_INFO_NULL, portNames[slot]) != MPI_SUCCESS) {
      std::fprintf(stderr, "Tessera: LRCS %d cannot publish the port of worker %d as %s; the worker is not accepted\n",
                   lrcsNumber, id, service.c_str());
      std::fflush(stderr);
      MPI_Close_port(portNames[slot]);
      continue;
    }
    workerIds[slot] = id;
    if (MPI_Comm_accept(portNames[slot], MPI_INFO_NULL, 0, MPI_COMM_SELF, &workerComms[slot]) !=
        MPI_SUCCESS) {
      // The next id takes this slot.
      MPI_Unpublish_name(service.c_str(), MPI_INFO_NULL, portNames[slot]);
      MPI_Close_port(portNames[slot]);
      workerIds[slot] = -1;
      continue;
    }
    // A dead worker must show as a failed receive, never end this server.
    MPI_Comm_set_errhandler(workerComms[slot], MPI_ERRORS_RETURN);
    LogPort(PortLine::kConnect, id, settings);
    ++workerCount;
  }
}

void CloseWorkerPorts() {
  // A disconnect waits for the worker's own. A worker that ended without
  // one (it freed its connection, or never let go of it) leaves it waiting
  // for ever: past this much time this server ends without it, so that the
  // run at least ends.
  constexpr std::chrono::seconds kDisconnectPatience{20};
  // The watchdog's state, under `mutex` (locals, which the analysis does
  // not follow).
  Mutex mutex;
  CondVar done;
  bool closed = false;
  int disconnecting = -1;  // the slot whose disconnect is under way
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + kDisconnectPatience;
    MutexLock lock(&mutex);
    for (auto now = std::chrono::steady_clock::now(); !closed && now < until;
         now = std::chrono::steady_clock::now()) {
      done.WaitFor(&mutex, until - now);
    }
    if (closed) return;
    std::fprintf(stderr,
                 "Tessera: LRCS %d: worker %d ended without disconnecting from its LRCS; the LRCS "
                 "ends without waiting for it\n",
                 lrcsNumber, disconnecting >= 0 ? workerIds[disconnecting] : -1);
    std::fflush(stderr);
    std::fflush(stdout);
    WithdrawServerBells();
    std::_Exit(1);
  });
  for (int slot = 0; slot < workerCount; ++slot) {
    {
      MutexLock lock(&mutex);
      disconnecting = slot;
    }
    if (workerComms[slot] != MPI_COMM_NULL) MPI_Comm_disconnect(&workerComms[slot]);
    MPI_Close_port(portNames[slot]);
  }
  {
    MutexLock lock(&mutex);
    closed = true;
  }
  done.NotifyOne();
  watchdog.join();
}

void UnpublishWorkerPorts() {
  char host[kHostNameCapacity];
  int hostLength = 0;
  GetHostName(host, &hostLength);
  for (int slot = 0; slot < workerCount; ++slot) {
    MPI_Unpublish_name(ServiceName(host, workerIds[slot]).c_str(), MPI_INFO_NULL, portNames[slot]);
  }
}

}  // namespace tessera
