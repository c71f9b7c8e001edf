#include "platform/heap.h"

#include <malloc.h>

namespace tessera {

std::size_t HeapBytesInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace tessera
