// Descriptors of the POSIX implementation, shared by its files: what the
// other platforms have no counterpart of. Included by *_posix.cc only.
#ifndef TESSERA_PLATFORM_DESCRIPTORS_POSIX_H_
#define TESSERA_PLATFORM_DESCRIPTORS_POSIX_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

// True when `fd` is a regular file of this process's user that nobody else
// may change (no bit of `foreignBits` set: by default group and others'
// write): anything else found under a name we use, another user's file or
// a device, is never read, trusted or removed.
bool IsOwnFile(int fd, unsigned foreignBits = 022);

// The same look, keeping what it saw of the file: its size and its number
// of names.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t links = 0;
};
bool IsOwnFile(int fd, unsigned foreignBits, FileFacts* facts);

// `fd`, opened with O_NONBLOCK|O_NOFOLLOW under a name others may have
// planted, when it is such a file of our own (IsOwnFile), O_NONBLOCK then
// cleared; else closed, with EACCES. -1 passes through.
int OwnOrClosed(int fd);

// True when `fd` is a directory of this process's user that nobody else may
// enter, read or change (mode 0700 or less).
bool IsOwnDirectory(int fd);

// The names in the directory open on `directoryFd`, but "." and "..";
// none when it cannot be read. The descriptor stays open and unchanged.
std::vector<std::string> FileNamesIn(int directoryFd);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_DESCRIPTORS_POSIX_H_
