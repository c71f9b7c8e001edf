#include "platform/self_path.h"

#include <windows.h>

#include "platform/handles_windows.h"

namespace tessera {

std::string SelfExecutablePath() {
  // Long paths (beyond MAX_PATH) come whole once the buffer is big enough.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return Utf8FromWide(path);
    }
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
}

}  // namespace tessera
