// Whole-file operations on names.
#ifndef TESSERA_PLATFORM_FILES_H_
#define TESSERA_PLATFORM_FILES_H_

#include <string>
#include <vector>

namespace tessera {

// Deletes the file `path`. False when it could not; LastPlatformError() says why.
bool DeleteFileAt(const std::string& path);

// A name in the directory of `path` that no other process, of this host or
// any other sharing the directory, will ever make: a file is written under
// it and then linked to its real name, so nobody sees it half-written.
std::string PrivateFileName(const std::string& path);

// Gives the file `from` the further name `to`, unless `to` exists (EEXIST).
// False on failure; LastPlatformError() says why.
bool LinkFileNoOverwrite(const std::string& from, const std::string& to);

// Gives the file `from` the name `to` in its place, replacing any file of
// that name in one step: a reader finds the old file or the new one, whole.
// False on failure; LastPlatformError() says why.
bool ReplaceFileWith(const std::string& from, const std::string& to);

// Copies `from` to `to` unless `to` exists. The bytes go to a private name
// in the target directory first, which is then linked to `to`, so a reader
// never sees a half-copied file and nothing is overwritten. False on any
// failure (an existing target gives EEXIST); LastPlatformError() says why.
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
