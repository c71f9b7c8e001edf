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

// The file a failure was about and the error, for the messages of the
// raster files, the copies and the database file that name no file or no
// error themselves; printed on the line after such a message:
//   "Tessera: <path>: <error text> (error <code>)"
//   "Tessera: copying <from> to <to>: <error text> (error <code>)"
// Both leave the platform's last error as it was.
void ReportFileError(const std::string& path, int code);
void ReportCopyError(const std::string& from, const std::string& to, int code);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_ERROR_H_
