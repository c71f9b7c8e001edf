// Whole-file operations on names.
#ifndef TESSERA_PLATFORM_FILES_H_
#define TESSERA_PLATFORM_FILES_H_

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

// Files are the job's user's alone: made readable and writable by it only
// (kOwnFileMode on POSIX; on Windows a security descriptor that grants the
// user alone, Windows' form of that mode), and trusted only when they are
// its own (POSIX: its owner is this process's user and nobody else may
// write it; Windows: its owner is this process's user, or the owner the
// user's token gives what it makes, as an elevated administrator's gives
// the Administrators group). Names are never followed through a link
// (O_NOFOLLOW; on Windows a reparse point: a symbolic link or a junction),
// and nothing found under a name is waited on (a FIFO on POSIX; Windows
// directories hold none).
//
// Narrow names: bytes on POSIX; UTF-8 on Windows, where either '/' or '\'
// separates directories.
//
// Where the two differ: on Windows a file that another process holds open
// without sharing deletion (a raster file a reader has open, see
// platform/disk_cache.h) cannot be deleted, replaced or moved until it is
// closed (kErrorBusy), where POSIX removes the name at once.
constexpr unsigned kOwnFileMode = 0600;

// True when `path` is a file this process may run.
bool FileRunnable(const std::string& path);

// Whether two names reach the same file (or directory) on this host, as the
// file system says, not as their text does: kUnknown when either cannot be
// looked at here.
enum class Sameness { kSame, kDifferent, kUnknown };
Sameness SameFileHere(const std::string& a, const std::string& b);

// Opens `path` for reading when it is a regular file of our own, not through
// a link; nullptr otherwise (LastPlatformError() says why: kErrorNotOurs for
// a file that is not ours).
std::FILE* OpenOwnFileForReading(const std::string& path);

// Creates `path` exclusively, for writing, never through a link, with
// kOwnFileMode; nullptr on failure.
std::FILE* CreateOwnFile(const std::string& path);

// Opens `path` for writing, made with kOwnFileMode when missing, as fopen's
// "w" (emptied) or "a" (`append`) would, but only when it is a regular file
// of this user's: a link under the name is not followed (ELOOP), a FIFO or
// device is never waited on, and another user's file is left as it is
// (kErrorNotOurs). What is opened is made kOwnFileMode. nullptr on failure;
// LastPlatformError() says why.
std::FILE* OpenOwnFileForWriting(const std::string& path, bool append);

// Deletes the file `path` when it is a regular file of this process's user.
// False when it could not; LastPlatformError() says why (kErrorNotOurs: not ours).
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

// Gives the file `from` the further name `to`, unless `to` exists (kErrorExists).
// False on failure; LastPlatformError() says why.
bool LinkFileNoOverwrite(const std::string& from, const std::string& to);

// Gives the file `from` the name `to` in its place, replacing a regular file
// of this user's of that name in one step: a reader finds the old file or
// the new one, whole. Anything else under the name (another user's file, a
// FIFO, a link, a directory) stays, and the call fails with kErrorNotOurs. False on
// failure; LastPlatformError() says why.
bool ReplaceFileWith(const std::string& from, const std::string& to);

// Copies `from` to `to` unless `to` exists. The bytes go to a private name
// in the target directory first, which is then linked to `to`, so a reader
// never sees a half-copied file and nothing is overwritten. False on any
// failure (an existing target gives kErrorExists); LastPlatformError() says why.
bool CopyFileNoOverwrite(const std::string& from, const std::string& to);

// The names in `directory` that start with `prefix`; none when it cannot be
// read.
std::vector<std::string> FileNamesStartingWith(const std::string& directory, const std::string& prefix);

// True when `directory` exists and a file can be made in it: a private file
// is made there and removed again to find out. False otherwise;
// LastPlatformError() says why.
bool DirectoryWritable(const std::string& directory);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_FILES_H_
