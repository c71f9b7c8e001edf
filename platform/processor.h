// The processors of this machine and of this process.
//
// Thread-safe: each call asks the operating system afresh.
#ifndef TESSERA_PLATFORM_PROCESSOR_H_
#define TESSERA_PLATFORM_PROCESSOR_H_

#include <cstdint>

namespace tessera {

// Number of processors that are online.
int ProcessorCount();

// Restricts the process to the processors of `mask` (bit n = processor n)
// that it may already run on. `mask` is a processor mask of the machine's
// width: a 32-bit mask from the command line is sign-extended before it
// arrives here. Returns false, leaving the affinity unchanged, when the
// intersection is empty or the system refuses it; the reason is then in
// LastPlatformError().
bool RestrictProcessorAffinity(std::int64_t mask);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_PROCESSOR_H_
