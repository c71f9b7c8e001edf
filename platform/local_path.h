// Turning the URLs given on a server's command line into local paths, and the
// platform's path separator.
//
// Thread-safe: pure functions.
#ifndef TESSERA_PLATFORM_LOCAL_PATH_H_
#define TESSERA_PLATFORM_LOCAL_PATH_H_

#include <cstddef>
#include <string>

namespace tessera {

// The character that separates directory levels on this platform.
extern const char kPathSeparator;

// Result codes of UrlToLocalPath; kPathOk is the only success.
enum LocalPathResult : int {
  kPathOk = 0,
  kPathEmpty = 1,           // no text at all
  kPathUnsupportedUrl = 2,  // a scheme other than file:, or a file: URL naming another host
  kPathBadEscape = 3,       // a %XX escape that is malformed or decodes to a NUL byte
  kPathTooLong = 4,         // the path and its terminator do not fit the output buffer
};

// Converts `url` into a local path written NUL-terminated into `out`, whose
// real capacity is `capacity` bytes (terminator included). Accepted forms:
//   file:///abs/path and file://localhost/abs/path   (%XX escapes decoded)
//   a plain local path                                (returned as it is)
// On Windows a file URL names a drive (file:///C:/cache/ is C:\cache\, its
// slashes the platform's separators); one without a drive is unsupported.
// Returns kPathOk on success; on any other result `out` holds no usable path.
int UrlToLocalPath(const char* url, char* out, std::size_t capacity);

// For UrlToLocalPath, from each platform's file: turns the decoded path of
// a file URL into this platform's local path in place; false when it names
// none here.
bool FileUrlPathHere(std::string* path);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_LOCAL_PATH_H_
