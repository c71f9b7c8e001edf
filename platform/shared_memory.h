// Named shared-memory segments with the lifetime of the workers' platform: a
// segment exists for as long as some process holds it, and ceases to exist
// when its last holder releases it or dies.
//
// A holder holds a segment in one of two ways. On a descriptor: it keeps a
// shared lock on the segment while it holds it. Through its record (a
// server that holds every raster of its host, SegmentHold): a hard link to
// the segment in a directory of its own, locked for its life, and no
// descriptor or mapping at all. A releaser that can lock the segment
// exclusively holds it alone on a descriptor; when, besides, the segment's
// name is its only link, no record holds it either, and the releaser, the
// last holder, removes the name. An opener that finds the name already
// removed treats it as missing; an opener or creator that finds a name
// nobody holds either way (a crashed holder's leftover) reclaims it. New
// segments are made with no name (or, where the kernel cannot, under a
// private one) and only then linked to their real name, so no process ever
// sees a segment nobody holds. A segment
// whose holders all died is reclaimed by the next process that opens or
// creates its name, or, for the segments recorded by a process that died,
// by the next server that starts on the host (StartHoldingRecord). A maker
// killed before its segment was linked leaves its private name, which the
// server of the host reclaims (ReclaimUnfinishedOfDeadMakers).
//
// On Windows a segment is a named file mapping backed by the paging file, in
// the session's namespace ("Local\\" + name: what a bare name means to the
// session's processes, the workers among them), made with a security
// descriptor that grants the user alone and owned by the user, and opened
// only when its owner is the user (as POSIX opens only the user's files).
// The mapping lives exactly as long as a handle of it is open, in whatever
// process, and a process's handles close however it ends: the lifetime
// above is Windows' own, with nothing to record, release or reclaim. Where
// the two differ, Windows keeps this contract:
//  - Create fails (ERROR_ALREADY_EXISTS) whenever the name is held: there
//    are no leftovers to take over. Both Fill kinds commit every page at
//    the create (the paging file's room is taken then, or the create
//    fails), so no later write can fault.
//  - An opener sees the size rounded up to whole pages (what the system
//    keeps), the bytes past the maker's size being zero; the maker sees its
//    own size. A segment of 0 bytes is a mapping of one page.
//  - A SegmentHold keeps a handle of the mapping (the process's handles are
//    not the scarce resource descriptors are on POSIX); HeldCount counts
//    SharedSegments alone on both. RestoreName has nothing to restore.
//  - Withdraw cannot take a name away before the last handle closes, and
//    does nothing; RemoveNameOnTermination is not needed. Reclaim is true
//    when no segment has the name; the reclaimers and the record find
//    nothing to do (0). NamesStartingWith lists nothing: the namespace
//    cannot be listed through the documented API.
//  - A name may hold no '\\' either (another namespace). OwnerOf gives the
//    owner's relative identifier (see platform/process.h's user ids).
//  - ReadAt and WriteAt go through a view of the range: a mapping cannot be
//    cut short by anybody, so no access through one can fault; nor can it
//    grow, so WriteAt stops at the end, where POSIX's grows the segment.
//
// Threads: a SharedSegment or SegmentHold is used by one thread at a time;
// the record is shared by the process's threads and internally locked.
#ifndef TESSERA_PLATFORM_SHARED_MEMORY_H_
#define TESSERA_PLATFORM_SHARED_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  SegmentView(SegmentView&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  SegmentView& operator=(SegmentView&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~SegmentView();
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend class SharedSegment;
  SegmentView(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned char* data_;
  std::size_t size_;
};

class SegmentHold;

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
  // The size Open saw (what a reader checked and maps); size() for a
  // segment made or opened otherwise.
  std::uint64_t sizeAsOpened() const { return openedSize_ != kSizeUnknown ? openedSize_ : size(); }
  // Maps the whole segment from offset 0, at the size Open saw; its pages
  // are set up as they are first touched, so mapping costs the same for any
  // size, or, with `populate`, all at once now (cheaper than one by one, for
  // a mapping that will be touched whole; on Windows a request the memory
  // manager may decline). Throws SharedMemoryError.
  SegmentView Map(SegmentAccess access, bool populate = false) const;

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

  // The user id of the owner of the segment `name`, or -1 when there is no
  // such segment.
  static long OwnerOf(const std::string& name);

  // Removes the name `name`, a segment this process made under a name of
  // its own (its process id in it), should the process be ended by SIGTERM,
  // as the launcher ends a job's processes when the job fails: what only
  // this process would have withdrawn does not stay behind. The signal then
  // ends the process as it would have. At most 8 names; call it from the
  // main thread.
  static void RemoveNameOnTermination(const std::string& name);

  // Removes the name when nobody holds its segment: the leftover of
  // holders that all died. True when the name is gone (or never was).
  static bool Reclaim(const std::string& name);

  // Reclaims every segment whose name starts with `prefix` and that nobody
  // holds; for kinds of segment that exist only while their maker holds
  // them. Returns how many went.
  static int ReclaimUnheldStartingWith(const std::string& prefix);
  // The names of the segments there are whose names start with `prefix`.
  static std::vector<std::string> NamesStartingWith(const std::string& prefix);

  // Removes the private names that makers killed in the middle of a Create
  // left: those whose maker no longer runs. A segment nobody holds under
  // another name goes with it. Returns how many names went.
  static int ReclaimUnfinishedOfDeadMakers();
  // What dead processes left, in the order that leaves nothing: the private
  // names of makers killed in a Create, then what the records of dead
  // processes hold (StartHoldingRecord), released as their holders would
  // have released it, and the records themselves. Returns how many
  // segment names went.
  static int ReclaimWhatTheDeadLeft();

  // A record of the segments this process holds, kept beside them in
  // /dev/shm ("tessera-held-<host>-<pid>-<unique>", a directory of links),
  // so that when the process is killed a later one can reclaim what it
  // held. A server that holds segments for the rest of its host starts one
  // for every segment it holds from then on, and can then hold segments
  // through it alone (SegmentHold); a worker, through the client library,
  // one for the segments it makes (those it opens, its server holds and
  // records), which exists only while it holds some. Starting a server's
  // first reclaims what dead processes left (ReclaimWhatTheDeadLeft), and
  // returns how many segments that was; starting one again does nothing. Apart from the private names of dead makers
  // (ReclaimUnfinishedOfDeadMakers), nothing else is ever reclaimed: a name
  // alone does not prove a segment is ours.
  enum class RecordScope { kEverythingHeld, kMadeOnly };
  static int StartHoldingRecord(RecordScope scope = RecordScope::kEverythingHeld);
  // Why the record of kEverythingHeld could not be made (an errno value), or
  // 0. It is tried once: without it no segment can be held (SegmentHold
  // throws ENOTSUP).
  static int HoldingRecordFailure();
  // Ends the record: what it still holds is released as its holders would
  // release it. Also done as the process exits.
  static void EndHoldingRecord();

  // Segments this process holds on descriptors now (SegmentHolds keep
  // none): each keeps one open, with the shared lock that marks it held.
  static std::size_t HeldCount();

 private:
  friend class SegmentHold;
  struct Handle;
  SharedSegment(std::string name, SegmentAccess access, std::unique_ptr<Handle> handle, bool recorded);
  // Opens, on a descriptor, the segment this process holds as `name`
  // through its record, whatever the name in /dev/shm refers to now.
  static std::unique_ptr<SharedSegment> OpenHeld(const std::string& name, SegmentAccess access);

  std::string name_;
  SegmentAccess access_;
  std::unique_ptr<Handle> handle_;
  bool recorded_;  // linked in this process's record of held segments
  static constexpr std::uint64_t kSizeUnknown = ~std::uint64_t{0};
  std::uint64_t openedSize_ = kSizeUnknown;  // seen by Open
};

// A segment held through this process's record alone: no descriptor and no
// mapping, however long it is held, so a server can hold as many segments
// as its memory takes, not as many as it may open. Made from a segment the
// process holds (the record is started, as a server's, if it was not);
// released when destroyed, as its last holder would release it. Open gives
// a descriptor for the moment one is needed.
class SegmentHold {
 public:
  SegmentHold() = default;
  // Throws SharedMemoryError when the record cannot hold it (ENOTSUP where
  // the process records only what it makes).
  explicit SegmentHold(const SharedSegment& segment);
  SegmentHold(SegmentHold&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
  SegmentHold& operator=(SegmentHold&& other) noexcept {
    std::swap(name_, other.name_);
    return *this;
  }
  ~SegmentHold();

  bool held() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // The held segment on a descriptor of its own. Throws SharedMemoryError.
  std::unique_ptr<SharedSegment> Open(SegmentAccess access = SegmentAccess::kReadOnly) const;
  // Links the segment's name again if somebody removed it: a worker that
  // took itself for the last holder because it could lock the segment
  // alone. True when the name refers to the held segment.
  bool RestoreName() const;

 private:
  std::string name_;
};

}  // namespace tessera

#endif  // TESSERA_PLATFORM_SHARED_MEMORY_H_
