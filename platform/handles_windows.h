// Handles of the Windows implementation, shared by its files: names in
// UTF-16, objects made the user's alone, and the look that tells such an
// object from one somebody else made. Included by *_windows.cc only.
#ifndef TESSERA_PLATFORM_HANDLES_WINDOWS_H_
#define TESSERA_PLATFORM_HANDLES_WINDOWS_H_

#include <windows.h>
#include <aclapi.h>

#include <cstdint>
#include <string>

namespace tessera {

// A narrow name (UTF-8) in UTF-16, and back.
std::wstring WideFromUtf8(const std::string& narrow);
std::string Utf8FromWide(const std::wstring& wide);

// Where `address` lies in a view that SharedSegment::Map made in this
// process: the segment's name and the offset in it. False for memory of
// this process's own. Any thread.
bool LocateInSharedSegment(const void* address, std::string* segmentName, std::uint64_t* offset);

// Security attributes that grant this process's user, and nobody else, all
// access: Windows' form of mode 0600, for every file and named object made.
// Made once; any thread.
SECURITY_ATTRIBUTES* OwnOnlySecurity();

// True when the owner of the object open on `handle` is this process's
// user, or the owner the user's token gives what it makes (the
// Administrators group for an elevated administrator's): what POSIX's
// st_uid check says there. `type` is SE_FILE_OBJECT or SE_KERNEL_OBJECT.
bool IsOwnObject(HANDLE handle, SE_OBJECT_TYPE type);

// The relative identifier of the owner of the object open on `handle`
// (OwnUserRid() for one of ours), or -1 when it cannot be read.
long OwnerRidOf(HANDLE handle, SE_OBJECT_TYPE type);

// True when `handle` is an ordinary file: on disk, no directory, no reparse
// point (a symbolic link or junction opened as itself), and, with
// IsOwnObject, ours. Sets kErrorNotOurs as the last error otherwise.
bool IsOwnRegularFile(HANDLE handle);

// The relative identifier of this process's user (the last part of its
// SID): what the layers above take for a user id.
long OwnUserRid();

// A handle closed when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) {
      // The caller's last error outlives the close.
      const DWORD saved = GetLastError();
      CloseHandle(handle_);
      SetLastError(saved);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace tessera

#endif  // TESSERA_PLATFORM_HANDLES_WINDOWS_H_
