#include "platform/open_files.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

#include <cstdio>
#include <limits>

namespace tessera {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t FromRlim(rlim_t value) {
  return value == RLIM_INFINITY ? kUnlimited : static_cast<std::uint64_t>(value);
}

// The ceiling of any process's descriptor limit (fs.nr_open); a soft limit
// of "unlimited" is refused.
rlim_t SystemCeiling() {
  unsigned long ceiling = 1048576;  // the kernel's default
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(f, "%lu", &ceiling) != 1) ceiling = 1048576;
    std::fclose(f);
  }
  return static_cast<rlim_t>(ceiling);
}

}  // namespace

OpenFileLimits CurrentOpenFileLimits() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {kUnlimited, kUnlimited};
  return {FromRlim(limit.rlim_cur), FromRlim(limit.rlim_max)};
}

int RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = SystemCeiling();
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return 0;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

long CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace tessera
