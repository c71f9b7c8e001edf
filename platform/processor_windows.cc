#include "platform/processor.h"

#include <windows.h>

namespace tessera {

int ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

bool RestrictProcessorAffinity(std::int64_t mask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  const DWORD_PTR wanted = process & static_cast<DWORD_PTR>(static_cast<std::uint64_t>(mask));
  if (wanted == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return SetProcessAffinityMask(GetCurrentProcess(), wanted) != 0;
}

}  // namespace tessera
