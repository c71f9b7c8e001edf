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

}  // namespace tessera
