// Whole-file operations on names.
#ifndef TESSERA_PLATFORM_FILES_H_
#define TESSERA_PLATFORM_FILES_H_

#include <string>

namespace tessera {

// Deletes the file `path`. False when it could not; LastPlatformError() says why.
bool DeleteFileAt(const std::string& path);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_FILES_H_
