#include "platform/error.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tessera {

const int kErrorMissing = ENOENT;
const int kErrorExists = EEXIST;
const int kErrorNotOurs = EACCES;
const int kErrorBusy = EBUSY;
const int kErrorInvalid = EINVAL;
const int kErrorIo = EIO;

int LastPlatformError() { return errno; }

void SetLastPlatformError(int code) { errno = code; }

std::string PlatformErrorText(int code) { return std::strerror(code); }

void ReportError(const char* format, ...) {
  const int saved = errno;  // the caller may still want the error it reports
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  errno = saved;
}

void ReportFileError(const std::string& path, int code) {
  ReportError("Tessera: %s: %s (error %d)\n", path.c_str(), PlatformErrorText(code).c_str(), code);
}

void ReportCopyError(const std::string& from, const std::string& to, int code) {
  ReportError("Tessera: copying %s to %s: %s (error %d)\n", from.c_str(), to.c_str(),
              PlatformErrorText(code).c_str(), code);
}

}  // namespace tessera
