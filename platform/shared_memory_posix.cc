#include "platform/shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/descriptors_posix.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/process.h"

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

// A segment is made under a name of its maker's own,
// "tessera-new-<pid>-<n>-<16 hex digits>", and linked to its real name once
// it is whole (Create). A maker killed in between leaves that name behind;
// the pid in it tells whose it was. The random part keeps anybody from
// planting the names a maker will use next.
constexpr const char* kPrivatePrefix = "tessera-new-";

std::string PrivateName() { return kPrivatePrefix + std::to_string(getpid()) + UniqueNameSuffix(); }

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

// Opens the segment `name` of /dev/shm so that nothing planted under the
// name by anybody who may write there can hold us: a FIFO or a device
// opens without waiting and is refused, a link is not followed (ELOOP).
// Only a regular file of this user's, nobody else's to change, is opened:
// anything else gives EACCES. -1 with errno set on failure. O_NONBLOCK
// stays set: on a regular file, the only kind kept, it changes nothing.
int OpenSegmentName(const std::string& name, bool write) {
  const int fd =
      open((kShmDirectory + name).c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && !IsOwnFile(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The path under which the kernel shows the file open on `fd`, as
// linkat(AT_SYMLINK_FOLLOW) takes it to give that very file another name:
// no look at what a name refers to, and so no race with whoever replaces
// it. Empty where /proc is not mounted.
std::string DescriptorPath(int fd) {
  static const bool mounted = access("/proc/self/fd", X_OK) == 0;
  return mounted ? "/proc/self/fd/" + std::to_string(fd) : std::string();
}

// Links the file open on `fd` as `linkName` in the directory open on
// `dirFd`.
bool LinkDescriptor(const std::string& fdPath, int dirFd, const std::string& linkName) {
  return linkat(AT_FDCWD, fdPath.c_str(), dirFd, linkName.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A new segment with no name at all (O_TMPFILE), readable and writable by
// this user alone, or -1 where /dev/shm or the kernel cannot make one, or
// /proc, through which it is named, is missing. Nobody can open, plant or
// reclaim it before it is linked whole under its name, and a maker killed
// before that leaves nothing: the kernel frees it with the descriptor.
int CreateUnnamedSegment() {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed) || DescriptorPath(0).empty()) return -1;
  const int fd = open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    unsupported.store(true, std::memory_order_relaxed);
  }
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `name` in the directory open on `dirFd` is the file `st` says.
bool SameFileAt(int dirFd, const std::string& name, const struct stat& st) {
  struct stat byName;
  return fstatat(dirFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(byName, st);
}

// True when `fd` is the object `name` now refers to in /dev/shm.
bool NameIsObject(const std::string& name, int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && SameFileAt(AT_FDCWD, kShmDirectory + name, st);
}

// With an exclusive lock taken on `fd`, a segment of ours, no process holds
// it on a descriptor; when, besides, its name is its only link, no record
// holds it either, and the name is removed, while it still names that very
// object: between our open and our lock, the last holder may have removed
// it and somebody else may have linked a new, held segment under it. True
// when the name went.
bool RemoveUnheldName(const std::string& name, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink != 1 || !SameFileAt(AT_FDCWD, kShmDirectory + name, st)) return false;
  bip::shared_memory_object::remove(name.c_str());
  return true;
}

// A holder's release of the segment of ours open on `fd`, its record's
// link (if any) already gone: the last holder removes the name.
bool ReleaseIfLast(const std::string& name, int fd) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && RemoveUnheldName(name, fd);
}

// Links a further name (`linkName` in the record's directory) to the segment
// `st` describes, reached through `path`, and checks that the new link is
// that very segment: the name at `path` may have been replaced meanwhile.
bool LinkSameObject(const std::string& path, const struct stat& st, int dirFd, const std::string& linkName) {
  if (linkat(AT_FDCWD, path.c_str(), dirFd, linkName.c_str(), 0) != 0) return false;
  if (SameFileAt(dirFd, linkName, st)) return true;
  unlinkat(dirFd, linkName.c_str(), 0);
  errno = ENOENT;
  return false;
}

// The record of the segments this process holds: a directory of its own in
// /dev/shm, "tessera-held-<host>-<pid>-<unique>", locked for the process's
// life, holding a hard link to every segment the process holds under the
// segment's own name. A segment so linked counts as held without any
// descriptor or mapping of the process: its link count says so to every
// releaser and opener (see the file comment in the header). When the process
// dies its lock goes; the next server of the host finds the directory
// unlocked, releases every link in it as its holder would have and removes
// it. A process holds each name once in the record, however many times it
// holds it: held_ counts.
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
    MutexLock lock(&mutex_);
    // A server's record that could not be made is not tried again, raster
    // after raster, with the reclaim before it: Failure() says why.
    if (active() || failure_ != 0) return 0;
    madeOnly_.store(madeOnly, std::memory_order_release);
    // A worker's record starts with its first segment: reclaiming what the
    // dead left is its server's work, done as the server starts, as a crash
    // is reported and as it ends.
    const int reclaimed = madeOnly ? 0 : SharedSegment::ReclaimWhatTheDeadLeft();
    // A worker's record exists only while it holds segments it made, so a
    // worker killed holding none leaves none; a server's, for its life.
    if (!madeOnly && !OpenDirectory()) {
      failure_ = errno != 0 ? errno : EIO;
      return reclaimed;
    }
    active_.store(true, std::memory_order_release);
    static std::once_flag ending;
    std::call_once(ending, [] { std::atexit([] { HoldingRecord::Get().End(); }); });
    return reclaimed;
  }

  int Failure() {
    MutexLock lock(&mutex_);
    return failure_;
  }

  void End() {
    MutexLock lock(&mutex_);
    if (!active()) return;
    active_.store(false, std::memory_order_release);
    // What is still held here goes as if each holder let go of it now.
    for (const auto& entry : held_) ReleaseLink(dirFd_, entry.first);
    held_.clear();
    CloseDirectory();
  }

  // Adds one hold of the segment `name`, which `st` describes, open on
  // `fd` and reachable as `path` (empty for a segment with no name yet).
  // False (errno set) when the record has no room for it, or when this
  // process already holds another segment under that name.
  bool Add(const std::string& name, const struct stat& st, int fd, const std::string& path) {
    MutexLock lock(&mutex_);
    if (!active()) {
      errno = ENOENT;
      return false;
    }
    Held& held = held_[name];
    if (held.count > 0) {
      if (held.device != st.st_dev || held.inode != st.st_ino) {
        errno = EEXIST;
        return false;
      }
      ++held.count;
      return true;
    }
    // Linked from the descriptor, the link is that very segment; by the
    // path, it is checked to be.
    const std::string fdPath = DescriptorPath(fd);
    const bool linked = (dirFd_ >= 0 || OpenDirectory()) &&
                        (!fdPath.empty() ? LinkDescriptor(fdPath, dirFd_, name)
                                         : LinkSameObject(path, st, dirFd_, name));
    if (!linked) {
      const int error = errno;
      held_.erase(name);
      if (held_.empty() && madeOnly_.load(std::memory_order_relaxed)) CloseDirectory();
      errno = error;
      return false;
    }
    held = Held{1, st.st_dev, st.st_ino};
    return true;
  }

  // Adds one more hold of `name`, which this process holds already.
  void AddAgain(const std::string& name) {
    MutexLock lock(&mutex_);
    ++held_[name].count;
  }

  // Drops one hold of `name`. The last one removes its link; `descriptor`
  // says whether the caller still holds the segment on a descriptor of its
  // own (and then releases it itself), or holds it through the record alone,
  // in which case the record releases it here as its last holder would.
  // True when the record still holds it.
  bool Drop(const std::string& name, bool descriptor) {
    MutexLock lock(&mutex_);
    auto it = held_.find(name);
    if (it == held_.end()) return false;
    if (--it->second.count > 0) return true;
    held_.erase(it);
    if (dirFd_ >= 0) {
      if (descriptor) {
        unlinkat(dirFd_, name.c_str(), 0);
      } else {
        ReleaseLink(dirFd_, name);
      }
    }
    if (held_.empty() && madeOnly_.load(std::memory_order_relaxed)) CloseDirectory();
    return false;
  }

  // Opens the segment this process holds as `name`, through its link in the
  // record: whatever the name in /dev/shm refers to now. -1 (errno set)
  // when it is not held here.
  int OpenHeld(const std::string& name, bool write) {
    MutexLock lock(&mutex_);
    if (dirFd_ < 0 || held_.count(name) == 0) {
      errno = ENOENT;
      return -1;
    }
    return openat(dirFd_, name.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }

  // Gives a held segment its name in /dev/shm again when somebody removed
  // it. True when the name refers to the held segment. One look at the
  // name when it is there, as it nearly always is.
  bool Restore(const std::string& name) {
    MutexLock lock(&mutex_);
    auto it = held_.find(name);
    if (dirFd_ < 0 || it == held_.end()) return false;
    const std::string path = kShmDirectory + name;
    struct stat byName;
    if (lstat(path.c_str(), &byName) == 0) {
      return byName.st_dev == it->second.device && byName.st_ino == it->second.inode;
    }
    return linkat(dirFd_, name.c_str(), AT_FDCWD, path.c_str(), 0) == 0;
  }

  // Every record whose process is gone (its lock can be taken, and on this
  // host its process no longer runs): each segment it links is released as
  // its holder would have released it, and the directory goes. Returns how
  // many segments went.
  static int ReclaimDeadRecords() {
    int reclaimed = 0;
    const std::string host = ThisHostName();
    for (const std::string& file : FileNamesStartingWith(kShmDirectory, kRecordPrefix)) {
      // Between its making and its lock, a live process's record is
      // unlocked: its process, still running, keeps it.
      const RecordOwner owner = OwnerOf(file);
      if (owner.host == host && !ProcessGone(owner.pid)) continue;
      const std::string path = kShmDirectory + file;
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      // A record is trusted only as this user's own, as this code makes it.
      if (IsOwnDirectory(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0 && NameIsObject(file, fd)) {
        for (const std::string& name : FileNamesIn(fd)) {
          if (ReleaseLink(fd, name)) ++reclaimed;
        }
        unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
      }
      close(fd);
    }
    return reclaimed;
  }

 private:
  static constexpr const char* kRecordPrefix = "tessera-held-";

  struct RecordOwner {
    std::string host;
    pid_t pid = 0;
  };
  // "tessera-held-<host>-<pid>-<unique>": the host and pid, as far as the
  // name can be read so (a host name may hold dashes itself).
  static RecordOwner OwnerOf(const std::string& file) {
    RecordOwner owner;
    const std::string rest = file.substr(std::strlen(kRecordPrefix));
    const std::string host = ThisHostName();
    if (rest.compare(0, host.size() + 1, host + "-") != 0) return owner;
    owner.host = host;
    const std::size_t start = host.size() + 1;
    for (std::size_t i = start; i < rest.size() && i - start < 9 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      owner.pid = owner.pid * 10 + (rest[i] - '0');
    }
    return owner;
  }

  // Releases the segment a record links as `name`, as its last holder
  // would: held on a descriptor of our own for the moment, the link goes,
  // and the name with it when nobody else holds the segment. True when the
  // name went.
  static bool ReleaseLink(int dirFd, const std::string& name) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      unlinkat(dirFd, name.c_str(), 0);
      return false;
    }
    // Only a segment of ours is ever let go of by name.
    const bool ours = IsOwnFile(fd) && IsSegmentName(name);
    const bool locked = ours && TakeSharedLock(fd);
    unlinkat(dirFd, name.c_str(), 0);
    const bool removed = locked && ReleaseIfLast(name, fd);
    close(fd);
    return removed;
  }

  // Makes the record's directory, under a name nobody else ever makes, and
  // locks it before it is used.
  bool OpenDirectory() TS_REQUIRES(mutex_) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string file =
          kRecordPrefix + ThisHostName() + "-" + std::to_string(getpid()) + UniqueNameSuffix();
      const std::string path = kShmDirectory + file;
      if (mkdir(path.c_str(), 0700) != 0) continue;
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A reclaimer on another host sharing /dev/shm may have taken it for
      // a dead process's before the lock: then it is made again.
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && NameIsObject(file, fd) && IsOwnDirectory(fd)) {
        dirFd_ = fd;
        path_ = path;
        return true;
      }
      if (fd >= 0) close(fd);
      rmdir(path.c_str());
    }
    return false;
  }
  // Removes the record's directory.
  void CloseDirectory() TS_REQUIRES(mutex_) {
    if (dirFd_ < 0) return;
    // Emptied link by link as holds were dropped, unless the process ends
    // holding some.
    if (rmdir(path_.c_str()) != 0) {
      for (const std::string& name : FileNamesIn(dirFd_)) unlinkat(dirFd_, name.c_str(), 0);
      rmdir(path_.c_str());
    }
    close(dirFd_);
    dirFd_ = -1;
  }

  Mutex mutex_;
  // Changed under mutex_, read without it by Records and active.
  std::atomic<bool> active_{false};
  std::atomic<bool> madeOnly_{false};
  int dirFd_ TS_GUARDED_BY(mutex_) = -1;
  int failure_ TS_GUARDED_BY(mutex_) = 0;  // why a server's record could not be made
  std::string path_ TS_GUARDED_BY(mutex_);
  // Each segment held: how many holds, and which object it is.
  struct Held {
    int count = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::unordered_map<std::string, Held> held_ TS_GUARDED_BY(mutex_);
};

}  // namespace

SharedMemoryError::SharedMemoryError(int code, std::string segmentName)
    : code_(code), segmentName_(std::move(segmentName)), text_(ErrorText(code)) {}

// The descriptor a segment is held on: Boost's object for a segment opened
// or made by name, or a descriptor of our own for one opened through this
// process's record.
struct SharedSegment::Handle {
  bip::shared_memory_object shm;
  int ownFd = -1;
  int fd() const { return ownFd >= 0 ? ownFd : shm.get_mapping_handle().handle; }
  ~Handle() {
    if (ownFd >= 0) close(ownFd);
  }
};

SegmentView::~SegmentView() {
  if (data_ != nullptr && size_ > 0) munmap(data_, size_);
}

SharedSegment::SharedSegment(std::string name, SegmentAccess access, std::unique_ptr<Handle> handle,
                             bool recorded)
    : name_(std::move(name)), access_(access), handle_(std::move(handle)), recorded_(recorded) {
  ++heldSegments;
}

SharedSegment::~SharedSegment() {
  const int fd = handle_->fd();
  // Our link in the record goes first: while it is there, we would not see
  // ourselves as the last holder. While the record holds it for another
  // hold of ours, we are not.
  const bool stillRecorded = recorded_ && HoldingRecord::Get().Drop(name_, /*descriptor=*/true);
  // Only a holder that can take the lock exclusively, and finds no record
  // holding the segment, is the last one.
  if (!stillRecorded) ReleaseIfLast(name_, fd);
  // Closing the descriptor (the handle's destructor) drops our lock.
  --heldSegments;
}

void SharedSegment::Withdraw() {
  if (NameIsObject(name_, handle_->fd())) bip::shared_memory_object::remove(name_.c_str());
}

bool SharedSegment::Reclaim(const std::string& name) {
  if (!IsSegmentName(name)) return true;
  const int fd = OpenSegmentName(name, /*write=*/false);
  if (fd < 0) return errno == ENOENT;
  bool gone = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    RemoveUnheldName(name, fd);
    gone = !NameIsObject(name, fd);
  }
  close(fd);
  return gone;
}

std::vector<std::string> SharedSegment::NamesStartingWith(const std::string& prefix) {
  return FileNamesStartingWith(kShmDirectory, prefix);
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
    // Nobody but its dead maker uses a private name, whoever holds the
    // segment under another (a maker killed right after the real name was
    // linked): the private name goes, the segment stays for its holders.
    const int fd = open((kShmDirectory + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    if (IsOwnFile(fd) && NameIsObject(name, fd)) {
      bip::shared_memory_object::remove(name.c_str());
      ++reclaimed;
    }
    close(fd);
  }
  return reclaimed;
}

int SharedSegment::ReclaimWhatTheDeadLeft() {
  // Private names first: a dead maker's private name is one more link of
  // the segment, which would make it look held by somebody.
  const int unfinished = ReclaimUnfinishedOfDeadMakers();
  return unfinished + HoldingRecord::ReclaimDeadRecords();
}

int SharedSegment::StartHoldingRecord(RecordScope scope) {
  return HoldingRecord::Get().Start(scope == RecordScope::kMadeOnly);
}

void SharedSegment::EndHoldingRecord() { HoldingRecord::Get().End(); }

int SharedSegment::HoldingRecordFailure() { return HoldingRecord::Get().Failure(); }

std::size_t SharedSegment::HeldCount() { return heldSegments.load(); }

long SharedSegment::OwnerOf(const std::string& name) {
  struct stat st;
  if (!IsSegmentName(name) || lstat((kShmDirectory + name).c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_uid);
}

bool SharedSegment::Exists(const std::string& name) {
  struct stat st;
  return IsSegmentName(name) && stat((kShmDirectory + name).c_str(), &st) == 0;
}

namespace {

// The paths RemoveNameOnTermination took, for the signal handler: fixed
// storage, filled before the handler is installed and never freed.
constexpr int kTerminationNames = 8;
char terminationPaths[kTerminationNames][256];
std::atomic<int> terminationCount{0};

void RemoveNamesAndEnd(int signal) {
  const int count = terminationCount.load();
  for (int i = 0; i < count; ++i) unlink(terminationPaths[i]);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

}  // namespace

void SharedSegment::RemoveNameOnTermination(const std::string& name) {
  const std::string path = kShmDirectory + name;
  const int count = terminationCount.load();
  if (!IsSegmentName(name) || count >= kTerminationNames || path.size() >= sizeof(terminationPaths[0])) return;
  std::memcpy(terminationPaths[count], path.c_str(), path.size() + 1);
  terminationCount.store(count + 1);
  if (count == 0) {
    struct sigaction action {};
    action.sa_handler = RemoveNamesAndEnd;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
  }
}

std::unique_ptr<SharedSegment> SharedSegment::Create(const std::string& name, std::uint64_t size,
                                                     Fill fill) {
  if (!IsSegmentName(name)) throw SharedMemoryError(EINVAL, name);
  auto handle = std::make_unique<Handle>();
  // Made with no name where the kernel can, else under a private one.
  std::string privateName;
  handle->ownFd = CreateUnnamedSegment();
  if (handle->ownFd < 0) {
    privateName = PrivateName();
    try {
      // Readable and writable by this user alone, whatever the umask.
      handle->shm = bip::shared_memory_object(bip::create_only, privateName.c_str(), bip::read_write,
                                              bip::permissions(0600));
    } catch (const bip::interprocess_exception& e) {
      // The name it failed on is the private one.
      throw SharedMemoryError(CodeOf(e), privateName);
    }
  }
  const int fd = handle->fd();
  const std::string from = privateName.empty() ? DescriptorPath(fd) : kShmDirectory + privateName;
  const std::string to = kShmDirectory + name;
  HoldingRecord& record = HoldingRecord::Get();
  bool recorded = false;
  auto fail = [&](int code) -> SharedMemoryError {
    if (recorded) record.Drop(name, /*descriptor=*/true);
    if (!privateName.empty()) bip::shared_memory_object::remove(privateName.c_str());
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
  struct stat st;
  if (fstat(fd, &st) != 0) throw fail(errno);
  // The umask may have taken the user's own bits away.
  if (privateName.empty() && (st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) throw fail(errno);
  // In the record before it has its name, so that a maker killed right
  // after leaves it recorded.
  if (record.Records(/*made=*/true)) {
    if (!record.Add(name, st, fd, from)) throw fail(errno);
    recorded = true;
  }

  auto linkName = [&] {
    return privateName.empty() ? LinkDescriptor(from, AT_FDCWD, to) : link(from.c_str(), to.c_str()) == 0;
  };
  bool linked = linkName();
  int error = errno;
  // A name that exists and that nobody holds is a leftover; one that only
  // dead processes hold is too, once what they left is released.
  if (!linked && error == EEXIST && (Reclaim(name) || (ReclaimWhatTheDeadLeft(), Reclaim(name)))) {
    linked = linkName();
    error = errno;
  }
  if (!linked) throw fail(error);
  if (!privateName.empty()) bip::shared_memory_object::remove(privateName.c_str());
  return std::unique_ptr<SharedSegment>(new SharedSegment(name, SegmentAccess::kReadWrite, std::move(handle), recorded));
}

std::unique_ptr<SharedSegment> SharedSegment::Open(const std::string& name, SegmentAccess access) {
  if (!IsSegmentName(name)) throw SharedMemoryError(EINVAL, name);
  auto handle = std::make_unique<Handle>();
  handle->ownFd = OpenSegmentName(name, access == SegmentAccess::kReadWrite);
  if (handle->ownFd < 0) throw SharedMemoryError(errno, name);
  const int fd = handle->fd();
  // Held from here on, then one look: ours (another user's object under the
  // name is none of ours: never read), and still named (a releaser may have
  // removed the name between our open and our lock).
  if (!TakeSharedLock(fd)) throw SharedMemoryError(errno, name);
  FileFacts facts;
  if (!IsOwnFile(fd, 022, &facts)) throw SharedMemoryError(EACCES, name);
  if (facts.links == 0) throw SharedMemoryError(ENOENT, name);
  if (facts.links == 1) {
    // No record holds it (a record's link would be a second name). Unless a
    // descriptor does, its holders all died: it is reclaimed, and missing.
    // Turning our lock exclusive fails while anyone else holds it, and
    // lets ours go: it is taken again.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      RemoveUnheldName(name, fd);
      throw SharedMemoryError(ENOENT, name);
    }
    if (!TakeSharedLock(fd) || !IsOwnFile(fd, 022, &facts)) throw SharedMemoryError(errno, name);
    if (facts.links == 0) throw SharedMemoryError(ENOENT, name);
  }
  HoldingRecord& record = HoldingRecord::Get();
  const bool recorded = record.Records(/*made=*/false);
  if (recorded) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !record.Add(name, st, fd, kShmDirectory + name)) throw SharedMemoryError(errno, name);
  }
  auto segment = std::unique_ptr<SharedSegment>(new SharedSegment(name, access, std::move(handle), recorded));
  segment->openedSize_ = facts.size;
  return segment;
}

std::unique_ptr<SharedSegment> SharedSegment::OpenHeld(const std::string& name, SegmentAccess access) {
  HoldingRecord& record = HoldingRecord::Get();
  auto handle = std::make_unique<Handle>();
  handle->ownFd = record.OpenHeld(name, access == SegmentAccess::kReadWrite);
  if (handle->ownFd < 0) throw SharedMemoryError(errno, name);
  // The record's own link: made by this process, of a segment it held.
  if (!TakeSharedLock(handle->ownFd)) throw SharedMemoryError(errno, name);
  record.AddAgain(name);
  return std::unique_ptr<SharedSegment>(new SharedSegment(name, access, std::move(handle), /*recorded=*/true));
}

SegmentHold::SegmentHold(const SharedSegment& segment) {
  HoldingRecord& record = HoldingRecord::Get();
  if (!record.active()) SharedSegment::StartHoldingRecord();
  if (!record.Records(/*made=*/false)) throw SharedMemoryError(ENOTSUP, segment.name());
  if (segment.recorded_) {
    record.AddAgain(segment.name());
  } else {
    struct stat st;
    if (fstat(segment.handle_->fd(), &st) != 0 ||
        !record.Add(segment.name(), st, segment.handle_->fd(), kShmDirectory + segment.name())) {
      throw SharedMemoryError(errno, segment.name());
    }
  }
  name_ = segment.name();
}

SegmentHold::~SegmentHold() {
  if (!name_.empty()) HoldingRecord::Get().Drop(name_, /*descriptor=*/false);
}

std::unique_ptr<SharedSegment> SegmentHold::Open(SegmentAccess access) const {
  return SharedSegment::OpenHeld(name_, access);
}

bool SegmentHold::RestoreName() const { return !name_.empty() && HoldingRecord::Get().Restore(name_); }

std::size_t SharedSegment::ReadAt(std::uint64_t offset, void* data, std::size_t n) const {
  const int fd = handle_->fd();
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
  const int fd = handle_->fd();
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

std::intptr_t SharedSegment::nativeHandle() const { return handle_->fd(); }

std::uint64_t SharedSegment::size() const {
  struct stat st;
  if (fstat(handle_->fd(), &st) != 0) throw SharedMemoryError(errno, name_);
  return static_cast<std::uint64_t>(st.st_size);
}

SegmentView SharedSegment::Map(SegmentAccess access, bool populate) const {
  if (access == SegmentAccess::kReadWrite && access_ != SegmentAccess::kReadWrite) {
    throw SharedMemoryError(EACCES, name_);
  }
  const std::uint64_t length = sizeAsOpened();
  if (length == 0) return SegmentView(nullptr, 0);
  const int protection = access == SegmentAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* data = mmap(nullptr, length, protection, MAP_SHARED | (populate ? MAP_POPULATE : 0), handle_->fd(), 0);
  if (data == MAP_FAILED) throw SharedMemoryError(errno, name_);
  return SegmentView(static_cast<unsigned char*>(data), length);
}

}  // namespace tessera
