#include "platform/files.h"

#include "platform/descriptors_posix.h"
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessera {

namespace {

// Errors that say a way of copying does not apply to these two files (other
// file systems, an old kernel), not that the copy went wrong.
bool Unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

// Copies what is left of `in` (`remaining` bytes from its offset) to `out`
// through a buffer, for when the kernel cannot move the bytes itself.
bool CopyThroughBuffer(int in, int out, off_t remaining) {
  constexpr std::size_t kBufferBytes = 4u << 20;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  while (remaining > 0) {
    const ssize_t n = read(in, buffer.get(), kBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? (errno = EIO, false) : false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w == 0 ? (errno = EIO, false) : false;
      done += w;
    }
    remaining -= n;
  }
  return true;
}

// Copies the whole of `in` to `out`. The kernel moves the bytes where it can:
// copy_file_range first, then sendfile once that does not apply, then a
// buffer once neither does. Each way is given up on for good at its first
// refusal, never retried per chunk.
bool CopyBytes(int in, int out) {
  struct stat st;
  if (fstat(in, &st) != 0) return false;
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t remaining = st.st_size;
  enum { kCopyRange, kSendFile, kBuffer } way = kCopyRange;
  while (remaining > 0) {
    if (way == kBuffer) return CopyThroughBuffer(in, out, remaining);
    const std::size_t count = static_cast<std::size_t>(remaining);
    const ssize_t n = way == kCopyRange ? copy_file_range(in, nullptr, out, nullptr, count, 0)
                                        : sendfile(out, in, nullptr, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && Unsupported(errno)) {
      way = way == kCopyRange ? kSendFile : kBuffer;
      continue;
    }
    if (n <= 0) return n == 0 ? (errno = EIO, false) : false;
    remaining -= n;
  }
  return true;
}

}  // namespace

bool DeleteFileAt(const std::string& path) {
  // Only a file of our own goes: a name in a shared directory may be
  // another user's, and root could remove it.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    errno = EACCES;
    return false;
  }
  return unlink(path.c_str()) == 0;
}

namespace {

// The names `dir` lists that start with `prefix`, but "." and ".."; closes it.
std::vector<std::string> NamesListed(DIR* dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace

std::vector<std::string> FileNamesStartingWith(const std::string& directory, const std::string& prefix) {
  return NamesListed(opendir(directory.empty() ? "." : directory.c_str()), prefix);
}

std::vector<std::string> FileNamesIn(int directoryFd) {
  // A copy of the descriptor: closedir closes the one it reads.
  const int copy = dup(directoryFd);
  if (copy < 0) return {};
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) close(copy);
  // Read from its start, whatever an earlier reading left of the offset
  // the copy shares.
  if (dir != nullptr) rewinddir(dir);
  return NamesListed(dir, "");
}

std::string UniqueNameSuffix() {
  static std::atomic<unsigned> counter{0};
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof(random), 0) != sizeof(random)) {
    random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char suffix[48];
  std::snprintf(suffix, sizeof(suffix), "-%u-%016llx", counter++, static_cast<unsigned long long>(random));
  return suffix;
}

namespace {

// A process's effective user does not change here: asked once.
uid_t OwnUser() {
  static const uid_t user = geteuid();
  return user;
}

}  // namespace

bool IsOwnFile(int fd, unsigned foreignBits) {
  FileFacts facts;
  return IsOwnFile(fd, foreignBits, &facts);
}

bool IsOwnFile(int fd, unsigned foreignBits, FileFacts* facts) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != OwnUser() || (st.st_mode & foreignBits) != 0) {
    return false;
  }
  facts->size = static_cast<std::uint64_t>(st.st_size);
  facts->links = static_cast<std::uint64_t>(st.st_nlink);
  return true;
}

bool FileRunnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Sameness SameFileHere(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return Sameness::kUnknown;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? Sameness::kSame : Sameness::kDifferent;
}

bool IsOwnDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == OwnUser() && (st.st_mode & 077) == 0;
}

int OwnOrClosed(int fd) {
  if (fd < 0) return fd;
  if (!IsOwnFile(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  // Opened without waiting (a FIFO's open would); what it reads or writes
  // from now on may wait as a file's does.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

namespace {

std::FILE* Stream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

}  // namespace

std::FILE* OpenOwnFileForReading(const std::string& path) {
  return Stream(OwnOrClosed(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), "r");
}

std::FILE* OpenOwnFileForWriting(const std::string& path, bool append) {
  const int fd = OwnOrClosed(open(path.c_str(),
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0),
                                  kOwnFileMode));
  if (fd < 0) return nullptr;
  // Emptied only now that it is known to be ours.
  if (fchmod(fd, kOwnFileMode) != 0 || (!append && ftruncate(fd, 0) != 0)) {
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  return Stream(fd, append ? "a" : "w");
}

std::FILE* CreateOwnFile(const std::string& path) {
  return Stream(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnFileMode), "w");
}

bool LinkFileNoOverwrite(const std::string& from, const std::string& to) {
  return link(from.c_str(), to.c_str()) == 0;
}

bool ReplaceFileWith(const std::string& from, const std::string& to) {
  // Where the name is free, it is taken without replacing anything that
  // comes meanwhile.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without it: a link cannot replace either.
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return true;
    }
  }
  if (errno != EEXIST) return false;
  // Only a file of our own is replaced. In a shared (sticky) directory
  // nobody else can remove it, so the file looked at is the one replaced.
  struct stat st;
  if (lstat(to.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    errno = EACCES;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFileNoOverwrite(const std::string& from, const std::string& to) {
  const int in = OwnOrClosed(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in < 0) return false;
  const std::string temp = PrivateFileName(to);
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnFileMode);
  if (out < 0) {
    const int error = errno;
    close(in);
    errno = error;
    return false;
  }
  bool ok = CopyBytes(in, out);
  int error = errno;
  close(in);
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && link(temp.c_str(), to.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  unlink(temp.c_str());
  errno = ok ? 0 : error;
  return ok;
}

bool DirectoryWritable(const std::string& directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  std::string probe = directory;
  if (!probe.empty() && probe.back() != '/') probe += '/';
  probe += ".tessera-probe-XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

}  // namespace tessera
