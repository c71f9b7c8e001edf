#include "platform/processor.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

namespace tessera {

int ProcessorCount() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

bool RestrictProcessorAffinity(std::int64_t mask) {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof(current), &current) != 0) return false;

  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  const auto bits = static_cast<std::uint64_t>(mask);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((bits >> cpu) & 1u && CPU_ISSET(cpu, &current)) CPU_SET(cpu, &wanted);
  }
  if (CPU_COUNT(&wanted) == 0) {
    errno = EINVAL;
    return false;
  }
  return sched_setaffinity(0, sizeof(wanted), &wanted) == 0;
}

}  // namespace tessera
