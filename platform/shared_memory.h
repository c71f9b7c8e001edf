// Named shared-memory segments with the lifetime of the workers' platform: a
// segment exists for as long as some process holds it, and ceases to exist
// when its last holder releases it or dies.
//
// Every holder, whether server or worker, keeps a shared lock on the segment
// while it holds it. A releaser that finds itself the only holder removes the
// name; an opener that finds the name already removed treats it as missing; a
// creator that finds a name nobody holds (a crashed creator's leftover)
// replaces it. New segments are made under a private name and only then
// linked to their real name, so no process ever sees a segment nobody holds.
// A segment whose holders all died is reclaimed by the next process that
// opens or creates its name, or, for the segments a server held, by the
// next server that starts on the host (StartHoldingRecord). A maker killed
// before its segment was linked leaves its private name, which the server of
// the host reclaims (ReclaimUnfinishedOfDeadMakers).
//
// Threads: a SharedSegment is used by one thread at a time.
#ifndef TESSERA_PLATFORM_SHARED_MEMORY_H_
#define TESSERA_PLATFORM_SHARED_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tessera {

// A segment failure: the platform's error code at the failure and its text
// (the platform's message for the code, or
// "boost::interprocess_exception::library_error" when there is no code).
class SharedMemoryError : public std::exception {
 public:
  SharedMemoryError(int code, std::string segmentName);
  int code() const { return code_; }
  const std::string& segmentName() const { return segmentName_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string segmentName_;
  std::string text_;
};

enum class SegmentAccess { kReadOnly, kReadWrite };

// A mapping of a whole segment; unmapped when destroyed.
class SegmentView {
 public:
  SegmentView(SegmentView&&) noexcept;
  SegmentView& operator=(SegmentView&&) noexcept;
  ~SegmentView();
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend class SharedSegment;
  SegmentView(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned char* data_;
  std::size_t size_;
};

class SharedSegment {
 public:
  // How a new segment will be filled. kThroughMapping: it gets all its
  // pages now, so where they are not there it fails (ENOSPC) rather than a
  // later write through a mapping, which would die of SIGBUS. kByCopy: its
  // pages come with the bytes a platform copy writes into it
  // (DiskCache::readIntoSegment), which reports a full /dev/shm as an
  // error; taking them first would clear every page only to overwrite it.
  enum class Fill { kThroughMapping, kByCopy };
  // Creates a new segment of exactly `size` bytes, held read-write. Fails
  // with SharedMemoryError when a segment of that name is held by anyone,
  // and (EINVAL) when `name` is not one file name: empty, "." or "..", or
  // with a slash. Open fails on such names too.
  static std::unique_ptr<SharedSegment> Create(const std::string& name, std::uint64_t size,
                                               Fill fill = Fill::kThroughMapping);
  // Opens an existing segment, held read-only unless `access` says
  // otherwise. Fails with SharedMemoryError when no segment of that name
  // exists.
  static std::unique_ptr<SharedSegment> Open(const std::string& name,
                                             SegmentAccess access = SegmentAccess::kReadOnly);

  // Releases the segment; the last holder removes its name.
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  const std::string& name() const { return name_; }
  SegmentAccess access() const { return access_; }
  // Size of the whole segment in bytes.
  std::uint64_t size() const;
  // How a mapping will be used. kInPlace: its pages are set up as they are
  // first touched, so mapping costs the same for any size (a reader that
  // may look at part of a raster). kWhole: every page is set up at once, for
  // a caller about to move every byte; far cheaper than a fault per page.
  enum class MapUse { kInPlace, kWhole };
  // Maps the whole segment from offset 0. Throws SharedMemoryError.
  SegmentView Map(SegmentAccess access, MapUse use = MapUse::kInPlace) const;

  // Reads or writes `n` bytes at `offset` through the descriptor, never a
  // mapping: a segment cut short by somebody else gives a short count
  // (what was there), where touching a mapping past its end would kill the
  // process with SIGBUS. Returns the bytes moved.
  std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t n) const;
  std::size_t WriteAt(std::uint64_t offset, const void* data, std::size_t n);

  // Removes the name now, while it still names this segment, whoever holds
  // it: nobody can open it any more, and those who hold it keep what they
  // mapped. For a segment that only means something while its maker runs.
  void Withdraw();

  // The platform's handle of the segment, for the platform's own file code.
  std::intptr_t nativeHandle() const;

  // True when a segment of this name exists (held or not).
  static bool Exists(const std::string& name);

  // Removes the name when nobody holds its segment: the leftover of
  // holders that all died. True when the name is gone (or never was).
  static bool Reclaim(const std::string& name);

  // Reclaims every segment whose name starts with `prefix` and that nobody
  // holds; for kinds of segment that exist only while their maker holds
  // them. Returns how many went.
  static int ReclaimUnheldStartingWith(const std::string& prefix);

  // Reclaims the segments that makers killed in the middle of a Create left
  // under their private names: those whose maker no longer runs and that
  // nobody holds. Returns how many went.
  static int ReclaimUnfinishedOfDeadMakers();

  // A record of the segments this process holds, kept beside them, so that
  // when the process is killed a later one can reclaim what it held. A
  // server that holds segments for the rest of its host starts one for
  // every segment it holds from then on; a worker, through the client
  // library, one for the segments it makes (those it opens, its server
  // holds and records). Starting a server's first reclaims what the records
  // of dead processes name and nobody holds, and returns how many segments
  // that was; starting one again does nothing. Apart from the private names of
  // dead makers (ReclaimUnfinishedOfDeadMakers), nothing else is ever
  // reclaimed: a name alone does not prove a segment is ours.
  enum class RecordScope { kEverythingHeld, kMadeOnly };
  static int StartHoldingRecord(RecordScope scope = RecordScope::kEverythingHeld);
  // Ends the record (the process ends in order, holding nothing).
  static void EndHoldingRecord();
  // Reclaims what the records of dead processes name and nobody holds, and
  // removes those records. Returns how many segments went.
  static int ReclaimRecordsOfDeadHolders();

  // Segments this process holds now. Each keeps one descriptor open: the
  // shared lock that marks it held lives on that descriptor.
  static std::size_t HeldCount();

 private:
  struct Handle;
  SharedSegment(std::string name, SegmentAccess access, std::unique_ptr<Handle> handle, bool made);

  std::string name_;
  SegmentAccess access_;
  std::unique_ptr<Handle> handle_;
  bool recorded_;  // written in this process's record of held segments
};

}  // namespace tessera

#endif  // TESSERA_PLATFORM_SHARED_MEMORY_H_
