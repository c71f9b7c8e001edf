// The platform's own error number for the call that failed last on this
// thread: errno on POSIX, GetLastError() on Windows. Messages that print an
// "Error code" read it right after the failing call.
#ifndef TESSERA_PLATFORM_ERROR_H_
#define TESSERA_PLATFORM_ERROR_H_

#include <string>

namespace tessera {

int LastPlatformError();

// The platform's message for an error number, without a line end.
std::string PlatformErrorText(int code);

// printf to standard error, flushed at once, as every diagnostic is.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessera

#endif  // TESSERA_PLATFORM_ERROR_H_
