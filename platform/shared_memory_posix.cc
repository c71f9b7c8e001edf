#include "platform/shared_memory.h"
#include "platform/files.h"
#include "platform/process.h"

#include <vector>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace tessera {

namespace bip = boost::interprocess;

namespace {

// Where POSIX shared-memory names live as files, so that link(2) can give a
// finished segment its real name.
constexpr const char* kShmDirectory = "/dev/shm/";

std::string ErrorText(int code) {
  if (code == 0) return "boost::interprocess_exception::library_error";
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int CodeOf(const bip::interprocess_exception& e) {
  const int native = e.get_native_error();
  return native != 0 ? native : errno;
}

std::atomic<std::size_t> heldSegments{0};

// A segment is made under a name of its maker's own, "tessera-new-<pid>-<n>",
// and linked to its real name once it is whole (Create). A maker killed in
// between leaves that name behind; the pid in it tells whose it was.
constexpr const char* kPrivatePrefix = "tessera-new-";

std::string PrivateName() {
  static std::atomic<unsigned> counter{0};
  return kPrivatePrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The maker's pid in a private name, or 0 when the name is not one.
pid_t MakerOf(const std::string& name) {
  const std::size_t start = std::strlen(kPrivatePrefix);
  if (name.compare(0, start, kPrivatePrefix) != 0) return 0;
  const std::size_t end = name.find('-', start);
  if (end == std::string::npos || end == start || end - start > 9) return 0;
  pid_t pid = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}


// A segment is named by one file name in /dev/shm, as shm_open wants it: a
// name with a slash (or "." or "..") would let the links and stats below,
// which build paths from it, reach outside /dev/shm.
bool IsSegmentName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Takes a holder's shared lock. The exclusive locks others take are brief
// (a releaser's or a reclaimer's look at whether anybody else holds it), so
// a lock busy for longer is somebody's who keeps it on purpose: an error
// (EBUSY), never a wait.
bool TakeSharedLock(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  errno = EBUSY;
  return false;
}

// True when `fd` is the object `name` now refers to in /dev/shm.
bool NameIsObject(const std::string& name, int fd) {
  struct stat byName;
  struct stat byDescriptor;
  return stat((kShmDirectory + name).c_str(), &byName) == 0 && fstat(fd, &byDescriptor) == 0 &&
         byName.st_dev == byDescriptor.st_dev && byName.st_ino == byDescriptor.st_ino;
}

// With an exclusive lock taken on `fd`, the segment has no holder; its name
// is removed only while it still names that very object: between our open
// and our lock, the last holder may have removed it and somebody else may
// have linked a new, held segment under it.
void RemoveUnheldName(const std::string& name, int fd) {
  if (IsOwnFile(fd) && NameIsObject(name, fd)) bip::shared_memory_object::remove(name.c_str());
}

// The record of the segments this process holds: one line per change,
// "+name" or "-name", in a file in /dev/shm that this process keeps locked
// for its whole life. It is rewritten with just the held names whenever
// the changes outgrow them, so its size follows what is held.
class HoldingRecord {
 public:
  static HoldingRecord& Get() {
    static HoldingRecord record;
    return record;
  }
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Whether a segment this process made (or else opened) goes in the record.
  bool Records(bool made) const { return active() && (made || !madeOnly_.load(std::memory_order_acquire)); }

  int Start(bool madeOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active()) return 0;
    madeOnly_.store(madeOnly, std::memory_order_release);
    // A worker's record starts with its first segment: reclaiming what the
    // dead left is its server's work, done as the server starts, as a crash
    // is reported and as it ends.
    const int reclaimed = madeOnly ? 0 : ReclaimDeadRecords();
    path_ = std::string(kShmDirectory) + kRecordPrefix + ThisHostName() + "-" + std::to_string(getpid());
    // A worker's record exists only while it holds segments it made, so a
    // worker killed holding none leaves none; a server's, for its life.
    if (!madeOnly && !OpenFile()) return reclaimed;
    active_.store(true, std::memory_order_release);
    return reclaimed;
  }
  // Every record whose process is gone (its lock can be taken): what it
  // names and nobody holds is removed, then the record itself. A live
  // process that rewrites its record lets go of the old file only once the
  // new, locked one has its name: a lock taken on a file the name no longer
  // refers to proves nothing.
  static int ReclaimDeadRecords() {
    int reclaimed = 0;
    for (const std::string& file : FileNamesStartingWith(kShmDirectory, kRecordPrefix)) {
      const std::string path = kShmDirectory + file;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      // A record is trusted only as this user's own, as this code makes it.
      if (!IsOwnFile(fd, 077)) {
        close(fd);
        continue;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && NameIsObject(file, fd)) {
        for (const std::string& name : Replay(fd)) {
          if (SharedSegment::Exists(name) && SharedSegment::Reclaim(name)) ++reclaimed;
        }
        unlink(path.c_str());
      }
      close(fd);
    }
    return reclaimed;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active()) return;
    active_.store(false, std::memory_order_release);
    CloseFile();
    held_.clear();
  }
  void Note(char change, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active()) return;
    if (change == '+') {
      ++held_[name];
    } else if (--held_[name] <= 0) {
      held_.erase(name);
    }
    if (madeOnly_.load(std::memory_order_relaxed)) {
      if (held_.empty()) {
        CloseFile();
        return;
      }
      if (fd_ < 0) {
        OpenFile();  // written with what held_ holds, this change included
        return;
      }
    }
    const std::string line = change + name + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    // Rewritten with just the held names once the changes outgrow them.
    if (++lines_ > 2 * held_.size() + 1024) OpenFile();
  }

 private:
  static constexpr const char* kRecordPrefix = "tessera-held-";

  // The lines of a record file, replayed: the names held at its end.
  static std::set<std::string> Replay(int fd) {
    std::map<std::string, int> held;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end - start < 2) continue;
      const std::string name = text.substr(start + 1, end - start - 1);
      if (text[start] == '+') ++held[name];
      if (text[start] == '-' && --held[name] <= 0) held.erase(name);
    }
    std::set<std::string> names;
    for (const auto& entry : held) names.insert(entry.first);
    return names;
  }



  // A new file under a name of this process's own, created exclusively
  // (never through a planted link) and locked: nobody else can have opened
  // it yet, so the lock is taken at once, never waited for. -1 on failure.
  static int CreateLocked(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      unlink(path.c_str());
      close(fd);
      return -1;
    }
    return fd;
  }

  // Makes the record's file anew, holding what held_ says, in place of the
  // one before. Locked before it takes its name, so no reclaimer ever finds
  // the record unlocked while this process lives. Caller holds mutex_.
  bool OpenFile() {
    const std::string temp = path_ + ".new" + UniqueNameSuffix();
    const int fd = CreateLocked(temp);
    if (fd < 0) return false;
    std::string text;
    for (const auto& entry : held_) {
      for (int i = 0; i < entry.second; ++i) text += "+" + entry.first + "\n";
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        rename(temp.c_str(), path_.c_str()) != 0) {
      unlink(temp.c_str());
      close(fd);
      return false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    lines_ = held_.size();
    return true;
  }
  // Removes the record's file. Caller holds mutex_.
  void CloseFile() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
  }

  std::mutex mutex_;
  std::atomic<bool> active_{false};
  std::atomic<bool> madeOnly_{false};
  std::string path_;                 // guarded by mutex_
  int fd_ = -1;                      // guarded by mutex_
  std::map<std::string, int> held_;  // guarded by mutex_
  std::size_t lines_ = 0;            // guarded by mutex_
};

}  // namespace

SharedMemoryError::SharedMemoryError(int code, std::string segmentName)
    : code_(code), segmentName_(std::move(segmentName)), text_(ErrorText(code)) {}

struct SharedSegment::Handle {
  bip::shared_memory_object shm;
};

SegmentView::SegmentView(SegmentView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SegmentView& SegmentView::operator=(SegmentView&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

SegmentView::~SegmentView() {
  if (data_ != nullptr && size_ > 0) munmap(data_, size_);
}

SharedSegment::SharedSegment(std::string name, SegmentAccess access, std::unique_ptr<Handle> handle,
                             bool made)
    : name_(std::move(name)),
      access_(access),
      handle_(std::move(handle)),
      recorded_(HoldingRecord::Get().Records(made)) {
  ++heldSegments;
  if (recorded_) HoldingRecord::Get().Note('+', name_);
}

SharedSegment::~SharedSegment() {
  const int fd = handle_->shm.get_mapping_handle().handle;
  // Only a holder that can take the lock exclusively is the last one.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) bip::shared_memory_object::remove(name_.c_str());
  // Closing the descriptor (the handle's destructor) drops our lock.
  --heldSegments;
  if (recorded_) HoldingRecord::Get().Note('-', name_);
}

void SharedSegment::Withdraw() {
  if (NameIsObject(name_, handle_->shm.get_mapping_handle().handle)) {
    bip::shared_memory_object::remove(name_.c_str());
  }
}

bool SharedSegment::Reclaim(const std::string& name) {
  try {
    bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_only);
    const int fd = shm.get_mapping_handle().handle;
    if (!IsOwnFile(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    RemoveUnheldName(name, fd);
    return !NameIsObject(name, fd);
  } catch (const bip::interprocess_exception&) {
    return !SharedSegment::Exists(name);
  }
}

int SharedSegment::ReclaimUnheldStartingWith(const std::string& prefix) {
  int reclaimed = 0;
  for (const std::string& name : FileNamesStartingWith(kShmDirectory, prefix)) {
    if (Reclaim(name)) ++reclaimed;
  }
  return reclaimed;
}

int SharedSegment::ReclaimUnfinishedOfDeadMakers() {
  int reclaimed = 0;
  for (const std::string& name : FileNamesStartingWith(kShmDirectory, kPrivatePrefix)) {
    const pid_t maker = MakerOf(name);
    // A living maker may still be filling it in.
    if (!ProcessGone(maker)) continue;
    if (Reclaim(name)) ++reclaimed;
  }
  return reclaimed;
}

int SharedSegment::StartHoldingRecord(RecordScope scope) {
  return HoldingRecord::Get().Start(scope == RecordScope::kMadeOnly);
}

int SharedSegment::ReclaimRecordsOfDeadHolders() { return HoldingRecord::ReclaimDeadRecords(); }

void SharedSegment::EndHoldingRecord() { HoldingRecord::Get().End(); }

std::size_t SharedSegment::HeldCount() { return heldSegments.load(); }

bool SharedSegment::Exists(const std::string& name) {
  struct stat st;
  return IsSegmentName(name) && stat((kShmDirectory + name).c_str(), &st) == 0;
}

std::unique_ptr<SharedSegment> SharedSegment::Create(const std::string& name, std::uint64_t size,
                                                     Fill fill) {
  if (!IsSegmentName(name)) throw SharedMemoryError(EINVAL, name);
  const std::string privateName = PrivateName();
  auto handle = std::make_unique<Handle>();
  try {
    // Readable and writable by this user alone, whatever the umask.
    handle->shm = bip::shared_memory_object(bip::create_only, privateName.c_str(), bip::read_write,
                                            bip::permissions(0600));
  } catch (const bip::interprocess_exception& e) {
    throw SharedMemoryError(CodeOf(e), name);
  }
  const int fd = handle->shm.get_mapping_handle().handle;
  auto fail = [&](int code) -> SharedMemoryError {
    bip::shared_memory_object::remove(privateName.c_str());
    return SharedMemoryError(code, name);
  };
  // Held from the start, so that only a dead maker's unfinished segment can
  // ever be reclaimed.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) throw fail(errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) throw fail(errno);
  // The pages are taken now: on a full /dev/shm the create fails here, with
  // ENOSPC, instead of the first write into a page that was never there
  // killing its writer with SIGBUS.
  if (size > 0 && fill == Fill::kThroughMapping) {
    int allocated;
    while ((allocated = posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
    }
    if (allocated != 0) throw fail(allocated);
  }

  const std::string from = kShmDirectory + privateName;
  const std::string to = kShmDirectory + name;
  int linked = link(from.c_str(), to.c_str());
  int error = errno;
  if (linked != 0 && error == EEXIST && Reclaim(name)) {
    linked = link(from.c_str(), to.c_str());
    error = errno;
  }
  if (linked != 0) throw fail(error);
  bip::shared_memory_object::remove(privateName.c_str());
  return std::unique_ptr<SharedSegment>(
      new SharedSegment(name, SegmentAccess::kReadWrite, std::move(handle), /*made=*/true));
}

std::unique_ptr<SharedSegment> SharedSegment::Open(const std::string& name, SegmentAccess access) {
  if (!IsSegmentName(name)) throw SharedMemoryError(EINVAL, name);
  auto handle = std::make_unique<Handle>();
  try {
    handle->shm = bip::shared_memory_object(
        bip::open_only, name.c_str(),
        access == SegmentAccess::kReadWrite ? bip::read_write : bip::read_only);
  } catch (const bip::interprocess_exception& e) {
    throw SharedMemoryError(CodeOf(e), name);
  }
  const int fd = handle->shm.get_mapping_handle().handle;
  // Another user's object under the name is none of ours: never read.
  if (!IsOwnFile(fd)) throw SharedMemoryError(EACCES, name);
  // Nobody holds it: its holders all died. It is reclaimed, and missing.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    RemoveUnheldName(name, fd);
    throw SharedMemoryError(ENOENT, name);
  }
  if (!TakeSharedLock(fd)) throw SharedMemoryError(errno, name);
  struct stat st;
  if (fstat(fd, &st) != 0) throw SharedMemoryError(errno, name);
  // A releaser removed the name between our open and our lock.
  if (st.st_nlink == 0) throw SharedMemoryError(ENOENT, name);
  return std::unique_ptr<SharedSegment>(new SharedSegment(name, access, std::move(handle), /*made=*/false));
}

std::size_t SharedSegment::ReadAt(std::uint64_t offset, void* data, std::size_t n) const {
  const int fd = handle_->shm.get_mapping_handle().handle;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, static_cast<char*>(data) + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t SharedSegment::WriteAt(std::uint64_t offset, const void* data, std::size_t n) {
  const int fd = handle_->shm.get_mapping_handle().handle;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put =
        pwrite(fd, static_cast<const char*>(data) + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  return done;
}

std::intptr_t SharedSegment::nativeHandle() const { return handle_->shm.get_mapping_handle().handle; }

std::uint64_t SharedSegment::size() const {
  struct stat st;
  if (fstat(handle_->shm.get_mapping_handle().handle, &st) != 0) throw SharedMemoryError(errno, name_);
  return static_cast<std::uint64_t>(st.st_size);
}

SegmentView SharedSegment::Map(SegmentAccess access, MapUse use) const {
  if (access == SegmentAccess::kReadWrite && access_ != SegmentAccess::kReadWrite) {
    throw SharedMemoryError(EACCES, name_);
  }
  const std::uint64_t length = size();
  if (length == 0) return SegmentView(nullptr, 0);
  const int protection = access == SegmentAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  const int flags = MAP_SHARED | (use == MapUse::kWhole ? MAP_POPULATE : 0);
  void* data = mmap(nullptr, length, protection, flags, handle_->shm.get_mapping_handle().handle, 0);
  if (data == MAP_FAILED) throw SharedMemoryError(errno, name_);
  return SegmentView(static_cast<unsigned char*>(data), length);
}

}  // namespace tessera
