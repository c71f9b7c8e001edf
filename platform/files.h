// Whole-file operations on names.
#ifndef TESSERA_PLATFORM_FILES_H_
#define TESSERA_PLATFORM_FILES_H_

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

// Files are the job's user's alone: made readable and writable by it only
// (kOwnFileMode), and trusted only when they are its own.
constexpr unsigned kOwnFileMode = 0600;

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

// True when `path` is a file this process may run.
bool FileRunnable(const std::string& path);

// Whether two names reach the same file (or directory) on this host, as the
// file system says, not as their text does: kUnknown when either cannot be
// looked at here.
enum class Sameness { kSame, kDifferent, kUnknown };
Sameness SameFileHere(const std::string& a, const std::string& b);

// `fd`, opened with O_NONBLOCK|O_NOFOLLOW under a name others may have
// planted, when it is such a file of our own (IsOwnFile), O_NONBLOCK then
// cleared; else closed, with EACCES. -1 passes through.
int OwnOrClosed(int fd);

// True when `fd` is a directory of this process's user that nobody else may
// enter, read or change (mode 0700 or less).
bool IsOwnDirectory(int fd);

// Opens `path` for reading when it is such a file of our own, not through a
// link; nullptr otherwise (LastPlatformError() says why: EACCES for a file
// that is not ours).
std::FILE* OpenOwnFileForReading(const std::string& path);

// Creates `path` exclusively, for writing, never through a link, with
// kOwnFileMode; nullptr on failure.
std::FILE* CreateOwnFile(const std::string& path);

// Opens `path` for writing, made with kOwnFileMode when missing, as fopen's
// "w" (emptied) or "a" (`append`) would, but only when it is a regular file
// of this user's: a link under the name is not followed (ELOOP), a FIFO or
// device is never waited on, and another user's file is left as it is
// (EACCES). What is opened is made kOwnFileMode. nullptr on failure;
// LastPlatformError() says why.
std::FILE* OpenOwnFileForWriting(const std::string& path, bool append);

// Deletes the file `path` when it is a regular file of this process's user.
// False when it could not; LastPlatformError() says why (EACCES: not ours).
bool DeleteFileAt(const std::string& path);

// "-<n>-<random>": a part of a name that no other call, of this process or
// any other, gives; for names made exclusively.
std::string UniqueNameSuffix();

// The process id in `rest` when it is "<pid>" and a UniqueNameSuffix(), and
// nothing else: what follows "<host>-" in a name that a process of that id
// made unique. 0 otherwise (a name of a host whose name is ours and more:
// "vm-12" against "vm").
int ProcessBeforeUniqueSuffix(const std::string& rest);

// A name in the directory of `path` that no other process, of this host or
// any other sharing the directory, will ever make: a file is written under
// it and then linked to its real name, so nobody sees it half-written.
std::string PrivateFileName(const std::string& path);

// Removes from `directory` what processes of this host that are gone left
// under their private names (a server or a worker killed while it wrote or
// copied a file): files of this user's only. A name of another host, or of
// a process that still runs, stays. Returns how many files went.
int RemovePrivateFilesOfDeadProcesses(const std::string& directory);

// Gives the file `from` the further name `to`, unless `to` exists (EEXIST).
// False on failure; LastPlatformError() says why.
bool LinkFileNoOverwrite(const std::string& from, const std::string& to);

// Gives the file `from` the name `to` in its place, replacing a regular file
// of this user's of that name in one step: a reader finds the old file or
// the new one, whole. Anything else under the name (another user's file, a
// FIFO, a link, a directory) stays, and the call fails with EACCES. False on
// failure; LastPlatformError() says why.
bool ReplaceFileWith(const std::string& from, const std::string& to);

// Copies `from` to `to` unless `to` exists. The bytes go to a private name
// in the target directory first, which is then linked to `to`, so a reader
// never sees a half-copied file and nothing is overwritten. False on any
// failure (an existing target gives EEXIST); LastPlatformError() says why.
bool CopyFileNoOverwrite(const std::string& from, const std::string& to);

// The names in `directory` that start with `prefix`; none when it cannot be
// read.
std::vector<std::string> FileNamesStartingWith(const std::string& directory, const std::string& prefix);

// The names in the directory open on `directoryFd`, but "." and "..";
// none when it cannot be read. The descriptor stays open and unchanged.
std::vector<std::string> FileNamesIn(int directoryFd);

// True when `directory` exists and a file can be made in it: a private file
// is made there and removed again to find out. False otherwise;
// LastPlatformError() says why.
bool DirectoryWritable(const std::string& directory);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_FILES_H_
