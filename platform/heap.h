// How much of the heap this process uses: what a benchmark weighs its
// records by.
#ifndef TESSERA_PLATFORM_HEAP_H_
#define TESSERA_PLATFORM_HEAP_H_

#include <cstddef>

namespace tessera {

// Bytes of the C run-time's heap in use by the process now (blocks handed
// out, with the allocator's own overhead for each): glibc's count on POSIX;
// on Windows the used blocks of the run-time's heap, walked, so the cost
// grows with the number of blocks.
std::size_t HeapBytesInUse();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_HEAP_H_
