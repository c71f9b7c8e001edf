// The processor-affinity phase of a server process.
#ifndef TESSERA_SERVER_AFFINITY_H_
#define TESSERA_SERVER_AFFINITY_H_

#include <cstdint>

namespace tessera {

// Applies -processorAffinityMask: a negative mask leaves the affinity alone;
// otherwise the process keeps only the processors that are in the mask and
// that it already had. Reports on standard output; a refusal does not stop
// the run.
void ApplyProcessorAffinity(std::int32_t mask);

}  // namespace tessera

#endif  // TESSERA_SERVER_AFFINITY_H_
