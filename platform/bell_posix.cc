#include "platform/bell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tessera {

namespace {

// The word lives in a MAP_SHARED mapping of several processes: the futex
// calls are the shared ones, never FUTEX_PRIVATE_FLAG.
long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

void Ring(Bell& bell) {
  // Sequentially consistent both: either the sleeper's futex call sees the
  // new count and does not sleep, or this load sees the sleeper and wakes it.
  bell.rings.fetch_add(1);
  if (bell.sleepers.load() != 0) Futex(&bell.rings, FUTEX_WAKE, INT32_MAX, nullptr);
}

void WaitForRing(Bell& bell, std::uint32_t seen, std::chrono::microseconds timeout) {
  if (timeout.count() <= 0) return;
  const timespec relative{static_cast<time_t>(timeout.count() / 1000000),
                          static_cast<long>(timeout.count() % 1000000) * 1000};
  bell.sleepers.fetch_add(1);
  // Returns at once (EAGAIN) when the count has moved since `seen`.
  Futex(&bell.rings, FUTEX_WAIT, seen, &relative);
  bell.sleepers.fetch_sub(1);
}

}  // namespace tessera
