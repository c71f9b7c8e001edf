// The platform's own error number for the call that failed last on this
// thread: errno on POSIX, GetLastError() on Windows. Messages that print an
// "Error code" read it right after the failing call.
#ifndef TESSERA_PLATFORM_ERROR_H_
#define TESSERA_PLATFORM_ERROR_H_

namespace tessera {

int LastPlatformError();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_ERROR_H_
