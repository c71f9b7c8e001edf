#include "platform/disk_cache.h"

#include <windows.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/handles_windows.h"

namespace tessera {

namespace {

class DiskCache_WIN : public DiskCache {
 public:
  DiskCache_WIN() { fileName_[0] = 0; }
  DiskCache* open(const char16_t* name, int mode) override;
  std::int64_t seek(DiskCache* file, std::int64_t offset, int origin) override;
  std::uint32_t read(DiskCache* file, std::uint8_t* buffer, std::uint32_t count) override;
  std::uint32_t write(DiskCache* file, const std::uint8_t* buffer, std::uint32_t count) override;
  std::uint32_t readIntoSegment(DiskCache* file, SharedSegment& segment, std::uint32_t count) override;
  std::uint32_t writeFromSegment(DiskCache* file, const SharedSegment& segment, std::uint64_t offset,
                                 std::uint32_t count) override;
  void closeAndDelete(DiskCache* file) override;
  void close(DiskCache* file) override;
  const char16_t* fileName() override { return fileName_; }
  FileHandle fileHandle() override { return fileHandle_; }
  void setFileHandle(FileHandle handle) override { fileHandle_ = handle; }

 private:
  char16_t fileName_[kNameUnits];
  FileHandle fileHandle_ = kInvalidFileHandle;
};

HANDLE Native(DiskCache* file) { return reinterpret_cast<HANDLE>(file->fileHandle()); }

const wchar_t* WideName(DiskCache* file) { return reinterpret_cast<const wchar_t*>(file->fileName()); }

// Moves `count` bytes in chunks; `move(done, chunk, &moved)` makes one
// platform call for the chunk that starts `done` bytes in.
template <typename Move>
std::uint32_t Transfer(std::uint32_t count, Move move) {
  std::uint32_t remaining = count;
  std::uint32_t total = 0;
  bool succeeded = true;
  do {
    const std::uint32_t chunk = std::min(remaining, DiskCache::kChunkBytes);
    DWORD moved = 0;
    succeeded = move(total, chunk, &moved);
    if (!succeeded) break;
    remaining -= moved;
    total += moved;
    if (moved == 0) break;
  } while (remaining > 0);
  return succeeded ? total : 0;
}

// A view of `count` bytes of `segment` from `offset`, for one transfer
// between it and a file.
class TransferView {
 public:
  TransferView(const SharedSegment& segment, DWORD access, std::uint64_t offset, std::uint32_t count) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::uint64_t start = offset - offset % info.dwAllocationGranularity;
    skip_ = static_cast<std::size_t>(offset - start);
    if (count == 0) return;
    base_ = MapViewOfFile(reinterpret_cast<HANDLE>(segment.nativeHandle()), access, static_cast<DWORD>(start >> 32),
                          static_cast<DWORD>(start), skip_ + count);
  }
  ~TransferView() {
    if (base_ != nullptr) UnmapViewOfFile(base_);
  }
  TransferView(const TransferView&) = delete;
  TransferView& operator=(const TransferView&) = delete;
  bool failed(std::uint32_t count) const { return count != 0 && base_ == nullptr; }
  std::uint8_t* data() const { return base_ == nullptr ? nullptr : static_cast<std::uint8_t*>(base_) + skip_; }

 private:
  void* base_ = nullptr;
  std::size_t skip_ = 0;
};

DiskCache* DiskCache_WIN::open(const char16_t* name, int mode) {
  std::size_t length = 0;
  while (name[length] != 0) ++length;
  if (length >= static_cast<std::size_t>(kNameUnits) || mode < ReadExisting || mode > Scratch) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* file = new DiskCache_WIN;
  std::copy(name, name + length + 1, file->fileName_);

  // The mode table of the server's file interface. Readers share with
  // readers; a writer shares with nobody; the system refuses a second
  // opener at once (ERROR_SHARING_VIOLATION), never makes it wait.
  // Unbuffered I/O (FILE_FLAG_NO_BUFFERING) is left out of Scratch: it
  // would demand sector-aligned buffers and counts of every caller.
  static const DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  static const DWORD kShare[] = {FILE_SHARE_READ, 0, 0};
  static const DWORD kDisposition[] = {OPEN_EXISTING, CREATE_NEW, CREATE_ALWAYS};
  static const DWORD kFlags[] = {FILE_FLAG_RANDOM_ACCESS, FILE_FLAG_RANDOM_ACCESS, FILE_FLAG_DELETE_ON_CLOSE};
  // Never through a reparse point (a link planted under a raster's name),
  // and what is made is the user's alone.
  HANDLE handle = CreateFileW(WideName(file), kAccess[mode], kShare[mode], mode == ReadExisting ? nullptr : OwnOnlySecurity(),
                              kDisposition[mode], FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | kFlags[mode],
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    delete file;
    return nullptr;
  }
  // Only a regular file of our own is read: one planted under a raster's
  // name by another user is not the raster. A reparse point opened as
  // itself is refused in every mode.
  if (!IsOwnRegularFile(handle)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    delete file;
    SetLastError(error);
    return nullptr;
  }
  file->setFileHandle(reinterpret_cast<FileHandle>(handle));
  return file;
}

std::int64_t DiskCache_WIN::seek(DiskCache* file, std::int64_t offset, int origin) {
  const DWORD method = origin == FromCurrent ? FILE_CURRENT : origin == FromEnd ? FILE_END : FILE_BEGIN;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  // A position before the start is refused (ERROR_NEGATIVE_SEEK) and the
  // file keeps its position.
  if (!SetFilePointerEx(Native(file), distance, &position, method)) return -1;
  return position.QuadPart;
}

std::uint32_t DiskCache_WIN::read(DiskCache* file, std::uint8_t* buffer, std::uint32_t count) {
  HANDLE handle = Native(file);
  return Transfer(count, [&](std::uint32_t done, std::uint32_t n, DWORD* moved) {
    return ReadFile(handle, buffer + done, n, moved, nullptr) != 0;
  });
}

std::uint32_t DiskCache_WIN::write(DiskCache* file, const std::uint8_t* buffer, std::uint32_t count) {
  HANDLE handle = Native(file);
  return Transfer(count, [&](std::uint32_t done, std::uint32_t n, DWORD* moved) {
    return WriteFile(handle, buffer + done, n, moved, nullptr) != 0;
  });
}

std::uint32_t DiskCache_WIN::readIntoSegment(DiskCache* file, SharedSegment& segment, std::uint32_t count) {
  // Windows moves file bytes into a mapping only through a view of it:
  // ReadFile straight into the view, no copy of ours between.
  const std::uint64_t size = segment.size();
  if (count > size) count = static_cast<std::uint32_t>(size);
  const TransferView view(segment, FILE_MAP_WRITE, 0, count);
  if (view.failed(count)) return 0;
  return read(file, view.data(), count);
}

std::uint32_t DiskCache_WIN::writeFromSegment(DiskCache* file, const SharedSegment& segment, std::uint64_t offset,
                                              std::uint32_t count) {
  const std::uint64_t size = segment.size();
  // What the segment holds past `offset`, at most `count`: a shorter one
  // gives a short count.
  const std::uint32_t available =
      offset >= size ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - offset));
  const TransferView view(segment, FILE_MAP_READ, offset, available);
  if (view.failed(available)) return 0;
  return write(file, view.data(), available);
}

void DiskCache_WIN::close(DiskCache* file) {
  // A Scratch file goes with its handle (FILE_FLAG_DELETE_ON_CLOSE).
  CloseHandle(Native(file));
  delete file;
}

void DiskCache_WIN::closeAndDelete(DiskCache* file) {
  CloseHandle(Native(file));
  DeleteFileW(WideName(file));
  delete file;
}

}  // namespace

std::u16string WidenName(const std::string& narrow) {
  const std::wstring wide = WideFromUtf8(narrow);
  return std::u16string(wide.begin(), wide.end());
}

DiskCache& PlatformDiskCache() {
  static DiskCache_WIN factory;
  return factory;
}

}  // namespace tessera
