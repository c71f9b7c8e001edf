// The running program's own executable.
#ifndef TESSERA_PLATFORM_SELF_PATH_H_
#define TESSERA_PLATFORM_SELF_PATH_H_

#include <string>

namespace tessera {

// Absolute path of the running executable (UTF-8 on Windows); empty when it
// cannot be told.
std::string SelfExecutablePath();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_SELF_PATH_H_
