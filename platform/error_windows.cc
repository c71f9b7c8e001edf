#include "platform/error.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace tessera {

const int kErrorMissing = ERROR_FILE_NOT_FOUND;
const int kErrorExists = ERROR_FILE_EXISTS;
const int kErrorNotOurs = ERROR_ACCESS_DENIED;
const int kErrorBusy = ERROR_SHARING_VIOLATION;
const int kErrorInvalid = ERROR_INVALID_DATA;
const int kErrorIo = ERROR_READ_FAULT;

int LastPlatformError() { return static_cast<int>(GetLastError()); }

void SetLastPlatformError(int code) { SetLastError(static_cast<DWORD>(code)); }

std::string PlatformErrorText(int code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  // The system's messages end in a line break, which messages here never
  // carry.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return message;
}

void ReportError(const char* format, ...) {
  const DWORD saved = GetLastError();  // the caller may still want the error it reports
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  SetLastError(saved);
}

}  // namespace tessera
