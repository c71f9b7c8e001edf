// The server executable: the GRCS when started by the launcher beside the
// job's controller, an LRCS when spawned by the GRCS.

#include <cstdio>
#include <cstdlib>

#include "startup/affinity.h"
#include "startup/server_settings.h"

int main(int argc, char** argv) {
  tessera::ServerSettings settings;
  if (!tessera::ParseCommandLine(argc, argv, &settings)) {
    std::fputs("Error in parsing command line options \n", stderr);
    std::fflush(stderr);
    return 1;
  }
  tessera::ApplyProcessorAffinity(settings.processorAffinityMask);

  // MPI start-up, the request loop and termination join here as they are built.
  std::fputs("Tessera: settings accepted; MPI start-up is not part of this build yet\n", stderr);
  std::fflush(stderr);
  return 0;
}
