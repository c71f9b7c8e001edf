#include "platform/disk_cache.h"
#include "platform/descriptors_posix.h"
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>

namespace tessera {

namespace {

class DiskCache_POSIX : public DiskCache {
 public:
  DiskCache_POSIX() { fileName_[0] = 0; }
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
  bool deleteOnClose_ = false;
};

// The narrow path of a file object's name: each code unit one byte.
std::string NarrowName(const char16_t* name) {
  std::string narrow;
  for (const char16_t* p = name; *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
  return narrow;
}

int Descriptor(DiskCache* file) { return static_cast<int>(file->fileHandle()); }

// Up to this many bytes a segment is written out with one sendfile.
constexpr std::uint32_t kSendfileBytes = 64 << 10;

// Moves `count` bytes in chunks; `move(done, chunk)` makes one platform
// call for the chunk that starts `done` bytes in.
template <typename Move>
std::uint32_t Transfer(std::uint32_t count, Move move) {
  std::uint32_t remaining = count;
  std::uint32_t total = 0;
  bool succeeded = true;
  do {
    const std::uint32_t chunk = std::min(remaining, DiskCache::kChunkBytes);
    ssize_t moved;
    do {
      moved = move(total, chunk);
    } while (moved < 0 && errno == EINTR);
    succeeded = moved >= 0;
    if (!succeeded) break;
    remaining -= static_cast<std::uint32_t>(moved);
    total += static_cast<std::uint32_t>(moved);
    if (moved == 0) break;
  } while (remaining > 0);
  return succeeded ? total : 0;
}

DiskCache* DiskCache_POSIX::open(const char16_t* name, int mode) {
  std::size_t length = 0;
  while (name[length] != 0) ++length;
  if (length >= static_cast<std::size_t>(kNameUnits) || mode < ReadExisting || mode > Scratch) {
    errno = EINVAL;
    return nullptr;
  }
  auto* file = new DiskCache_POSIX;
  std::copy(name, name + length + 1, file->fileName_);

  // Never through a link; a reader's open does not wait on a fifo planted
  // under a raster's name.
  static const int kFlags[] = {O_RDONLY | O_NONBLOCK, O_WRONLY | O_CREAT | O_EXCL,
                               O_RDWR | O_CREAT | O_TRUNC};
  // Readers share with readers; a writer shares with nobody. No lock is
  // waited for: another process can hold one for ever.
  static const int kLocks[] = {LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB, LOCK_EX | LOCK_NB};
  const std::string path = NarrowName(file->fileName_);
  const int fd = ::open(path.c_str(), kFlags[mode] | O_NOFOLLOW | O_CLOEXEC, kOwnFileMode);
  if (fd < 0) {
    delete file;
    return nullptr;
  }
  // Only a file of our own is read: one planted under a raster's name by
  // another user is not the raster.
  if (mode == ReadExisting && !IsOwnFile(fd)) {
    ::close(fd);
    delete file;
    errno = EACCES;
    return nullptr;
  }
  if (flock(fd, kLocks[mode]) != 0) {
    const int error = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    delete file;
    errno = error;
    return nullptr;
  }
  // A raster file is always read whole, front to back: ask for read-ahead.
  if (mode == ReadExisting) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  file->deleteOnClose_ = mode == Scratch;
  file->setFileHandle(fd);
  return file;
}

std::int64_t DiskCache_POSIX::seek(DiskCache* file, std::int64_t offset, int origin) {
  const int whence = origin == FromCurrent ? SEEK_CUR : origin == FromEnd ? SEEK_END : SEEK_SET;
  const off_t position = lseek(Descriptor(file), static_cast<off_t>(offset), whence);
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

std::uint32_t DiskCache_POSIX::read(DiskCache* file, std::uint8_t* buffer, std::uint32_t count) {
  const int fd = Descriptor(file);
  return Transfer(count, [&](std::uint32_t done, std::uint32_t n) { return ::read(fd, buffer + done, n); });
}

std::uint32_t DiskCache_POSIX::write(DiskCache* file, const std::uint8_t* buffer, std::uint32_t count) {
  const int fd = Descriptor(file);
  return Transfer(count, [&](std::uint32_t done, std::uint32_t n) { return ::write(fd, buffer + done, n); });
}

std::uint32_t DiskCache_POSIX::readIntoSegment(DiskCache* file, SharedSegment& segment,
                                               std::uint32_t count) {
  // Filling a new segment through a mapping costs a page fault per page on
  // top of the copy; sendfile (regular file into tmpfs, any Linux since
  // 2.6.33) has the kernel copy page to page with no mapping at all.
  const int in = Descriptor(file);
  const int out = static_cast<int>(segment.nativeHandle());
  if (lseek(out, 0, SEEK_SET) != 0) return 0;
  return Transfer(count, [&](std::uint32_t, std::uint32_t n) { return sendfile(out, in, nullptr, n); });
}

namespace {

// A pipe of this thread's, as wide as the system lets it be, through which
// segment pages are spliced into files; -1s until first used, and after a
// failure (whatever it still held is not this file's).
struct SplicePipe {
  int ends[2] = {-1, -1};
  ~SplicePipe() { Close(); }
  bool Open() {
    if (ends[0] >= 0) return true;
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);  // the default (64 KiB) when refused
    return true;
  }
  void Close() {
    for (int& end : ends) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }
  static constexpr int kPipeBytes = 1 << 20;
};

// Splices up to `n` bytes of `in` from `*offset` into `out` through `pipe`;
// as write() returns.
ssize_t SpliceThrough(SplicePipe& pipe, int in, loff_t* offset, int out, std::size_t n) {
  const ssize_t taken = splice(in, offset, pipe.ends[1], nullptr, std::min<std::size_t>(n, SplicePipe::kPipeBytes),
                               SPLICE_F_MOVE);
  if (taken <= 0) return taken;
  for (ssize_t left = taken; left > 0;) {
    const ssize_t given = splice(pipe.ends[0], nullptr, out, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
    if (given < 0 && errno == EINTR) continue;
    if (given <= 0) {
      const int error = given == 0 ? EIO : errno;
      pipe.Close();  // still holds pages meant for this file
      errno = error;
      return -1;
    }
    left -= given;
  }
  return taken;
}

}  // namespace

std::uint32_t DiskCache_POSIX::writeFromSegment(DiskCache* file, const SharedSegment& segment,
                                                std::uint64_t offset, std::uint32_t count) {
  // Writing a segment out through a mapping costs setting the mapping up and
  // a page fault per page, which some machines make dearer than the copy
  // itself. The kernel moves the pages instead: sendfile for a small count
  // (one call through the kernel's own pipe), else splice through a pipe of
  // this thread's that takes a mebibyte at a time (measured: 0.8-1.0 of a
  // file-to-file copy_file_range at 1 MiB, against 0.2-0.3 through a
  // mapping; copy_file_range itself does not cross from tmpfs to a disk).
  const int out = Descriptor(file);
  const int in = static_cast<int>(segment.nativeHandle());
  auto position = static_cast<loff_t>(offset);
  if (count <= kSendfileBytes) {
    return Transfer(count, [&](std::uint32_t, std::uint32_t n) { return sendfile(out, in, &position, n); });
  }
  thread_local SplicePipe pipe;
  if (!pipe.Open()) return 0;
  return Transfer(count, [&](std::uint32_t, std::uint32_t n) { return SpliceThrough(pipe, in, &position, out, n); });
}

void DiskCache_POSIX::close(DiskCache* file) {
  auto* posix = static_cast<DiskCache_POSIX*>(file);
  if (posix->deleteOnClose_) {
    closeAndDelete(file);
    return;
  }
  ::close(Descriptor(file));
  delete file;
}

void DiskCache_POSIX::closeAndDelete(DiskCache* file) {
  const std::string path = NarrowName(file->fileName());
  ::close(Descriptor(file));
  unlink(path.c_str());
  delete file;
}

}  // namespace

std::u16string WidenName(const std::string& narrow) {
  std::u16string wide;
  for (char c : narrow) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

DiskCache& PlatformDiskCache() {
  static DiskCache_POSIX factory;
  return factory;
}

}  // namespace tessera
