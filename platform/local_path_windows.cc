#include "platform/local_path.h"

#include <cctype>
#include <string>

namespace tessera {

const char kPathSeparator = '\\';

// file:///C:/dir/ names C:\dir\: the URL's path has a slash before the
// drive and slashes between the levels. One without a drive names nothing
// here.
bool FileUrlPathHere(std::string* path) {
  const bool drive = path->size() >= 3 && (*path)[0] == '/' &&
                     std::isalpha(static_cast<unsigned char>((*path)[1])) && (*path)[2] == ':';
  if (!drive) return false;
  path->erase(0, 1);
  for (char& c : *path) {
    if (c == '/') c = kPathSeparator;
  }
  return true;
}

}  // namespace tessera
