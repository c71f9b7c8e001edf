// The process's limit on open files and its use of them. Every shared-memory
// segment a server holds keeps one descriptor open, so this limit decides
// how many rasters a server can hold in shared memory.
//
// Windows has no such limit of a process's own: its handle table takes
// about 2^24 handles (both limits say so, and raising them does nothing),
// and the descriptors counted are the process's handles.
#ifndef TESSERA_PLATFORM_OPEN_FILES_H_
#define TESSERA_PLATFORM_OPEN_FILES_H_

#include <cstdint>

namespace tessera {

// Without a limit: the largest value the type holds.
struct OpenFileLimits {
  std::uint64_t soft;  // what the process may have open
  std::uint64_t hard;  // the most the soft limit may be raised to without privilege
};

OpenFileLimits CurrentOpenFileLimits();

// Raises the soft limit to the hard limit (or, when the hard limit is
// unlimited, to the most the system allows a process). Returns 0, or the
// platform error code when the limit could not be raised; it then stays as
// it was.
int RaiseOpenFileLimit();

// Descriptors this process has open now; -1 when that cannot be found.
long CountOpenDescriptors();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_OPEN_FILES_H_
