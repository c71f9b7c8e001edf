// The platform's own error number for the call that failed last on this
// thread: errno on POSIX, GetLastError() on Windows. Messages that print an
// "Error code" read it right after the failing call.
#ifndef TESSERA_PLATFORM_ERROR_H_
#define TESSERA_PLATFORM_ERROR_H_

#include <string>

#if defined(_WIN32)
// MinGW's stdio is the GNU one (__USE_MINGW_ANSI_STDIO), not Microsoft's.
#define TESSERA_PRINTF_FORMAT(string, first) __attribute__((format(gnu_printf, string, first)))
#else
#define TESSERA_PRINTF_FORMAT(string, first) __attribute__((format(printf, string, first)))
#endif

namespace tessera {

int LastPlatformError();
// Leaves `code` as the last error, as a failing platform call would: for
// code that stands in for the platform (a DiskCache that fails on purpose).
void SetLastPlatformError(int code);

// The error numbers that code above the platform gives or compares with
// itself, in the platform's numbering (POSIX's errno values; Windows' error
// codes). Every platform call below that fails for one of these reasons
// leaves that number, whichever of the platform's own codes it met.
extern const int kErrorMissing;  // no such file or segment: ENOENT; ERROR_FILE_NOT_FOUND
extern const int kErrorExists;   // the name is taken: EEXIST; ERROR_FILE_EXISTS
extern const int kErrorNotOurs;  // found, but not ours to trust or change: EACCES; ERROR_ACCESS_DENIED
extern const int kErrorBusy;     // held by another that shares it with nobody: EBUSY; ERROR_SHARING_VIOLATION
extern const int kErrorInvalid;  // what a name, file or peer says does not hold: EINVAL; ERROR_INVALID_DATA
extern const int kErrorIo;       // a transfer ended short with no error of its own: EIO; ERROR_READ_FAULT

// The platform's message for an error number, without a line end.
std::string PlatformErrorText(int code);

// printf to standard error, flushed at once, as every diagnostic is.
void ReportError(const char* format, ...) TESSERA_PRINTF_FORMAT(1, 2);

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
