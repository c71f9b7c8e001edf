#include "server/terminate.h"

#include <mpi.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "common/server_leftovers.h"
#include "common/worker_configuration.h"
#include "messaging/alive_sender.h"
#include "messaging/bells.h"
#include "messaging/replies.h"
#include "messaging/worker_ports.h"
#include "server/startup.h"
#include "wire/process_state.h"
#include "wire/spawn_tables.h"
#include "wire/wire_records.h"

namespace tessera {

namespace {

void FreeDatatype(MPI_Datatype& type) {
  if (type == MPI_DATATYPE_NULL) return;
  if (MPI_Type_free(&type) != MPI_SUCCESS) {
    std::fputs("Free MPI DataType Error \n", stderr);
    std::fflush(stderr);
  }
}

}  // namespace

void Terminate() {
  if (!RoleKnown()) {
    // MPI could not even tell this process its role: nobody can be told in
    // order, so the job ends here.
    std::fputs("Tessera: start-up failed before the role of this process was known\n", stderr);
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
    return;
  }
  // Replies still on their way must arrive before their connections go.
  if (!FinishReplies(std::chrono::seconds(10))) {
    std::fputs("Tessera: replies to workers that no longer listen were given up\n", stderr);
    std::fflush(stderr);
  }
  if (!isGRCS()) {
    CloseWorkerPorts();
    if (initVerdict == -1) {
      std::fprintf(stderr, "\n\n TIDE Initialization Failed on RCS :: %d \n", lrcsNumber);
      std::fflush(stderr);
      bool failed = true;
      MPI_Send(&failed, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, parentComm);
      bool verdict = false;
      MPI_Recv(&verdict, 1, MPI_CXX_BOOL, 0, TAG_STARTUP, parentComm, MPI_STATUS_IGNORE);
      initVerdict = verdict ? 1 : 0;
    }
    // The alive sender talks on parentComm: it stops before that goes.
    aliveSender.Stop();
    MPI_Comm_free(&parentComm);
    std::printf("LRCS::%d :: Terminating TIDE Mode \n", lrcsNumber);
  } else {
    ClearSpawnTables();
    std::fputs("GRCS :: Terminating TIDE Mode \n", stdout);
  }
  std::fflush(stdout);
  FreeRetiredConnections();
  FreeDatatype(requestDatatype);
  FreeDatatype(controlDatatype);
  FreeDatatype(noticeDatatype);
  UnpublishWorkerPorts();
  CloseServerBells();
  // What servers of this host that died (an LRCS of this job killed, say)
  // left: their boards, counters and held rasters, which nobody holds now.
  // Servers that start after them would reclaim it; the end of the run
  // does not leave it to them.
  if (isGRCS()) ReclaimWhatDeadServersLeft();
  aliveSender.Stop();
  if (workerCrashed) {
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Abort(MPI_COMM_WORLD, 0);
  } else {
    MPI_Finalize();
  }
}

void InterruptHandler(int) {
  std::signal(SIGINT, SIG_IGN);
  std::fputs("Tessera: Shutting down per user request\n", stderr);
  std::fflush(stderr);
}

}  // namespace tessera
