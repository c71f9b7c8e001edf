#include "platform/open_files.h"

#include <windows.h>

namespace tessera {

namespace {

// What one process may have open: Windows' handle table takes about 2^24
// handles, and no limit of a process's own stands below that.
constexpr std::uint64_t kHandleCeiling = 1u << 24;

}  // namespace

OpenFileLimits CurrentOpenFileLimits() { return {kHandleCeiling, kHandleCeiling}; }

int RaiseOpenFileLimit() { return 0; }

long CountOpenDescriptors() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
}

}  // namespace tessera
