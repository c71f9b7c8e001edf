// The server executable: the GRCS when started by the launcher beside the
// job's controller, an LRCS when spawned by the GRCS.

#include <mpi.h>

#include <csignal>
#include <cstdio>

#include "common/server_settings.h"
#include "platform/process.h"
#include "server/affinity.h"
#include "server/run_server.h"
#include "server/startup.h"
#include "server/terminate.h"
#include "wire/process_state.h"

int main(int argc, char** argv) {
  using namespace tessera;
  if (AnswerInformationOption(argc, argv)) return 0;
  ServerSettings settings;
  if (!ParseCommandLine(argc, argv, &settings)) {
    std::fputs("Error in parsing command line options \n", stderr);
    std::fflush(stderr);
    return 1;
  }

  // A worker that has ended (crashed, or gone at the end of the run before
  // this server) must not take the server with it when a reply to it is
  // written to its closed connection.
  SurviveBrokenConnections();
  try {
    ApplyProcessorAffinity(settings.processorAffinityMask);
    StartUp(argc, argv, settings, false);
    if (!isGRCS() && ExchangeInitStatus(LrcsStartFailed())) throw 0;
    RunServer(settings);
  } catch (...) {
    // A failed start-up, a failed verdict or any other error: the process
    // still ends through termination, which tells the controller.
  }

  int initialized = 0;
  if (MPI_Initialized(&initialized) != MPI_SUCCESS || !initialized) {
    try {
      StartUp(argc, argv, settings, true);
    } catch (...) {
    }
  }
  try {
    Terminate();
  } catch (...) {
  }
  std::signal(SIGINT, InterruptHandler);
  return startUpExitStatus;
}
