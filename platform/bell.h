// A doorbell: a 32-bit word in memory that processes of one host share,
// which one side rings and the other sleeps on until it rings. Ringing
// costs one atomic add, and a system call only while someone sleeps.
//
// A Bell lives inside a shared segment (see wire/bell_board.h); it must
// stay at one address for as long as anyone may ring or wait on it.
//
// POSIX sleeps on the word itself (a futex). Windows cannot wait on memory
// across processes: a sleeper waits on a semaphore named after the bell's
// segment and offset, so a bell rung by another process must lie in a view
// that SharedSegment::Map made (any view, in any process, of the same
// segment); a bell in memory of the process's own wakes its threads only.
// Spurious early returns, which the contract allows, are a little more
// frequent there.
#ifndef TESSERA_PLATFORM_BELL_H_
#define TESSERA_PLATFORM_BELL_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessera {

struct Bell {
  std::atomic<std::uint32_t> rings{0};     // counts every ring; wraps
  std::atomic<std::uint32_t> sleepers{0};  // waiters inside WaitForRing
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Counts a ring and wakes whoever sleeps on the bell.
void Ring(Bell& bell);

// Sleeps until the bell's count differs from `seen` (a ring since `seen`
// was read) or `timeout` has passed; may also return early for no reason.
// Returns at once when the count differs already.
void WaitForRing(Bell& bell, std::uint32_t seen, std::chrono::microseconds timeout);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_BELL_H_
