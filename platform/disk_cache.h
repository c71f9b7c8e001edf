// DiskCache: the server's file interface for moving raster bytes between
// shared memory and files: open a file by its UTF-16 name in one of three
// modes, position in it, read and write large counts in chunks, close it.
//
// An instance that names no file serves as the factory: open() returns a new
// object that owns one open file. The operations on an open file take that
// file object as their `file` argument and work on it, not on the object
// they are called on. The caller owns what open() returns; close() and
// closeAndDelete() destroy it. Objects carry no lock: one thread uses a file
// object at a time. Nothing here prints; failures leave the platform's error
// number for the caller's message (LastPlatformError()).
//
// The modes' sharing is Windows' share modes there (a second opener is
// refused at once, ERROR_SHARING_VIOLATION) and flock(2) locks taken
// without waiting on POSIX (EBUSY). On both a name is never followed through
// a link (a reparse point on Windows), a reader opens only a regular file
// of the user's own, and what is made is the user's alone. Windows drops
// Scratch's unbuffered flag: it would demand sector-aligned buffers and
// counts of every caller. On Windows, while a reader has a raster file
// open, nobody can delete it (the design's own sharing: readers share
// reading only); POSIX removes the name at once.
#ifndef TESSERA_PLATFORM_DISK_CACHE_H_
#define TESSERA_PLATFORM_DISK_CACHE_H_

#include <cstdint>
#include <string>

#include "platform/shared_memory.h"

namespace tessera {

using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFileHandle = -1;

class DiskCache {
 public:
  enum OpenMode : int {
    ReadExisting = 0,  // read; shared with other readers only; the file must exist
    CreateNew = 1,     // write; shared with nobody; fails when the file exists
    Scratch = 2,       // read and write; shared with nobody; replaced; deleted at close
  };
  enum SeekOrigin : int { FromStart = 0, FromCurrent = 1, FromEnd = 2 };

  // Most bytes one platform read or write moves.
  static constexpr std::uint32_t kChunkBytes = 0x1E00000;
  // A name holds fewer units than this, its terminator aside.
  static constexpr int kNameUnits = 260;

  virtual ~DiskCache() = default;
  // A new file object, or null (bad mode, name too long, refused).
  virtual DiskCache* open(const char16_t* name, int mode) = 0;
  // The new absolute position, or -1 (the position is then unchanged).
  // Origins other than 0, 1, 2 count as FromStart.
  virtual std::int64_t seek(DiskCache* file, std::int64_t offset, int origin) = 0;
  // Bytes moved when the last platform call succeeded (fewer than `count`
  // at the end of the file), else 0. A count of 0 still makes one call.
  virtual std::uint32_t read(DiskCache* file, std::uint8_t* buffer, std::uint32_t count) = 0;
  virtual std::uint32_t write(DiskCache* file, const std::uint8_t* buffer, std::uint32_t count) = 0;
  // Moves `count` bytes from the file's position into `segment` from its
  // start, as read() would into a mapping of it, but page to page inside the
  // platform, without mapping the new segment into this process (Windows
  // reads into a view of it made for the call: its file API reaches a
  // mapping through a view only). Same result as read(); on Windows no more
  // than the segment holds.
  virtual std::uint32_t readIntoSegment(DiskCache* file, SharedSegment& segment,
                                        std::uint32_t count) = 0;
  // The other way: moves `count` bytes of `segment` from `offset` to the
  // file's position, inside the platform, without mapping the segment into
  // this process. Same result as write() from a mapping of it; a segment
  // shorter than offset + count gives a short count.
  virtual std::uint32_t writeFromSegment(DiskCache* file, const SharedSegment& segment,
                                         std::uint64_t offset, std::uint32_t count) = 0;
  virtual void closeAndDelete(DiskCache* file) = 0;
  virtual void close(DiskCache* file) = 0;
  virtual const char16_t* fileName() = 0;
  virtual FileHandle fileHandle() = 0;
  virtual void setFileHandle(FileHandle handle) = 0;
};

// This platform's factory: the one process-wide instance that names no
// file. Any thread may open files through it; each file object it returns
// belongs to its caller.
DiskCache& PlatformDiskCache();

// The UTF-16 form of a narrow name: on POSIX each byte becomes one code unit
// (and back: the bytes are the name); on Windows the narrow name is UTF-8.
std::u16string WidenName(const std::string& narrow);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_DISK_CACHE_H_
