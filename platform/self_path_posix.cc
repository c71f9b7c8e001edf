#include "platform/self_path.h"

#include <limits.h>
#include <unistd.h>

namespace tessera {

std::string SelfExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace tessera
