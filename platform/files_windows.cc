#include "platform/files.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/error.h"
#include "platform/handles_windows.h"

namespace tessera {

namespace {

// Every file is opened so that others may read, write and delete it as on
// POSIX, where nothing locks a name; the raster files' own rules are
// DiskCache's (platform/disk_cache.h).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` as itself, never what a reparse point under the name leads
// to (O_NOFOLLOW's meaning).
HANDLE OpenName(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                SECURITY_ATTRIBUTES* security = nullptr, DWORD flags = 0) {
  return CreateFileW(WideFromUtf8(path).c_str(), access, share, security, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// The same error for a taken name whichever call met it: creating
// (ERROR_FILE_EXISTS) or linking and moving (ERROR_ALREADY_EXISTS).
void SameExistsError() {
  if (GetLastError() == ERROR_ALREADY_EXISTS) SetLastError(static_cast<DWORD>(kErrorExists));
}

// A stdio stream on `handle`, which it then owns; nullptr (and the handle
// closed) on failure.
std::FILE* Stream(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
  if (fd < 0) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error != 0 ? error : ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) {
    const DWORD error = GetLastError();
    _close(fd);
    SetLastError(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY);
  }
  return file;
}

// `handle`, opened under a name others may have planted, when it is a
// regular file of our own; else closed, with kErrorNotOurs.
HANDLE OwnOrClosed(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return handle;
  if (!IsOwnRegularFile(handle)) {
    CloseHandle(handle);
    SetLastError(static_cast<DWORD>(kErrorNotOurs));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

bool CopyBytes(HANDLE in, HANDLE out) {
  constexpr DWORD kBufferBytes = 4u << 20;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.get(), kBufferBytes, &got, nullptr)) return false;
    if (got == 0) return true;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!WriteFile(out, buffer.get() + done, got - done, &put, nullptr)) return false;
      if (put == 0) {
        SetLastError(static_cast<DWORD>(kErrorIo));
        return false;
      }
      done += put;
    }
  }
}

}  // namespace

bool DeleteFileAt(const std::string& path) {
  // Only a file of our own goes: a name in a shared directory may be
  // another user's, and an administrator could remove it.
  ScopedHandle file(OpenName(path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING));
  if (!file.valid()) return false;
  if (!IsOwnRegularFile(file.get())) return false;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  // The name goes once the last handle of the file closes (ours, now).
  return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof(disposition)) != 0;
}

std::vector<std::string> FileNamesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  std::string pattern = directory.empty() ? std::string(".") : directory;
  if (pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(WideFromUtf8(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Utf8FromWide(found.cFileName);
    if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

std::string UniqueNameSuffix() {
  static std::atomic<unsigned> counter{0};
  std::uint64_t random = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      0) {
    random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char suffix[48];
  std::snprintf(suffix, sizeof(suffix), "-%u-%016llx", counter++, static_cast<unsigned long long>(random));
  return suffix;
}

bool FileRunnable(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WideFromUtf8(path).c_str());
  DWORD kind = 0;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         GetBinaryTypeW(WideFromUtf8(path).c_str(), &kind) != 0;
}

Sameness SameFileHere(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    // FILE_FLAG_BACKUP_SEMANTICS: directories open too.
    ScopedHandle handle(CreateFileW(WideFromUtf8(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle.valid() && GetFileInformationByHandle(handle.get(), info) != 0;
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!identity(a, &ia) || !identity(b, &ib)) return Sameness::kUnknown;
  const bool same = ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
                    ia.nFileIndexLow == ib.nFileIndexLow;
  return same ? Sameness::kSame : Sameness::kDifferent;
}

std::FILE* OpenOwnFileForReading(const std::string& path) {
  return Stream(OwnOrClosed(OpenName(path, GENERIC_READ, kShareAll, OPEN_EXISTING)), _O_RDONLY, "r");
}

std::FILE* OpenOwnFileForWriting(const std::string& path, bool append) {
  ScopedHandle file(OwnOrClosed(OpenName(path, GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, kShareAll,
                                         OPEN_ALWAYS, OwnOnlySecurity())));
  if (!file.valid()) return nullptr;
  // The user's alone from now on, and emptied only now that it is known to
  // be ours.
  SECURITY_DESCRIPTOR* own = static_cast<SECURITY_DESCRIPTOR*>(OwnOnlySecurity()->lpSecurityDescriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(own, &present, &dacl, &defaulted);
  if (SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  LARGE_INTEGER zero{};
  if (!append && (!SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()))) {
    return nullptr;
  }
  return Stream(file.release(), append ? _O_APPEND | _O_WRONLY : _O_WRONLY, append ? "a" : "w");
}

std::FILE* CreateOwnFile(const std::string& path) {
  HANDLE file = OpenName(path, GENERIC_WRITE, kShareAll, CREATE_NEW, OwnOnlySecurity());
  if (file == INVALID_HANDLE_VALUE) SameExistsError();
  return Stream(file, _O_WRONLY, "w");
}

bool LinkFileNoOverwrite(const std::string& from, const std::string& to) {
  if (CreateHardLinkW(WideFromUtf8(to).c_str(), WideFromUtf8(from).c_str(), nullptr)) return true;
  SameExistsError();
  return false;
}

bool ReplaceFileWith(const std::string& from, const std::string& to) {
  const std::wstring wideFrom = WideFromUtf8(from);
  const std::wstring wideTo = WideFromUtf8(to);
  // Where the name is free, it is taken without replacing anything that
  // comes meanwhile.
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  SameExistsError();
  if (GetLastError() != static_cast<DWORD>(kErrorExists)) return false;
  // Only a file of our own is replaced.
  {
    ScopedHandle target(OpenName(to, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING));
    if (!target.valid()) return false;
    if (!IsOwnRegularFile(target.get())) return false;
  }
  return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool CopyFileNoOverwrite(const std::string& from, const std::string& to) {
  ScopedHandle in(OwnOrClosed(OpenName(from, GENERIC_READ, kShareAll, OPEN_EXISTING, nullptr,
                                       FILE_FLAG_SEQUENTIAL_SCAN)));
  if (!in.valid()) return false;
  const std::string temp = PrivateFileName(to);
  ScopedHandle out(OpenName(temp, GENERIC_WRITE, 0, CREATE_NEW, OwnOnlySecurity(), FILE_FLAG_SEQUENTIAL_SCAN));
  if (!out.valid()) return false;
  bool ok = CopyBytes(in.get(), out.get());
  DWORD error = GetLastError();
  in.Reset();
  out.Reset();
  if (ok && !CreateHardLinkW(WideFromUtf8(to).c_str(), WideFromUtf8(temp).c_str(), nullptr)) {
    ok = false;
    SameExistsError();
    error = GetLastError();
  }
  DeleteFileW(WideFromUtf8(temp).c_str());
  SetLastError(ok ? ERROR_SUCCESS : error);
  return ok;
}

bool DirectoryWritable(const std::string& directory) {
  const DWORD attributes = GetFileAttributesW(WideFromUtf8(directory).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  std::string probe = directory;
  if (!probe.empty() && probe.back() != '/' && probe.back() != '\\') probe += '\\';
  probe += ".tessera-probe" + UniqueNameSuffix();
  ScopedHandle file(OpenName(probe, GENERIC_WRITE, 0, CREATE_NEW, OwnOnlySecurity(), FILE_FLAG_DELETE_ON_CLOSE));
  return file.valid();
}

}  // namespace tessera
