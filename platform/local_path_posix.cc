#include "platform/local_path.h"

#include <string>

namespace tessera {

const char kPathSeparator = '/';

// A file URL's decoded path is the local path as it stands.
bool FileUrlPathHere(std::string*) { return true; }

}  // namespace tessera
