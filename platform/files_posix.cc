#include "platform/files.h"

#include <unistd.h>

namespace tessera {

bool DeleteFileAt(const std::string& path) { return unlink(path.c_str()) == 0; }

}  // namespace tessera
