#include "server/affinity.h"

#include <cstdio>

#include "platform/processor.h"

namespace tessera {

void ApplyProcessorAffinity(std::int32_t mask) {
  if (mask < 0) {
    std::fputs("Tessera: Processors affinity ignored\n", stdout);
    std::fflush(stdout);
    return;
  }
  // The 32-bit mask is widened with its sign to the width of a processor mask.
  if (!RestrictProcessorAffinity(static_cast<std::int64_t>(mask))) {
    std::printf("Tessera: Processors affinity (mask value:%d) setting error!\n", mask);
    std::fflush(stdout);
  }
}

}  // namespace tessera
