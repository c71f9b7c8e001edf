#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tessera {

namespace {

// Copies the whole of `in` to `out`; the kernel moves the bytes where it can.
bool CopyBytes(int in, int out) {
  struct stat st;
  if (fstat(in, &st) != 0) return false;
  off_t remaining = st.st_size;
  while (remaining > 0) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(remaining), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      char buffer[1 << 16];
      n = read(in, buffer, sizeof(buffer));
      if (n > 0 && write(out, buffer, static_cast<std::size_t>(n)) != n) return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? (errno = EIO, false) : false;
    remaining -= n;
  }
  return true;
}

}  // namespace

bool DeleteFileAt(const std::string& path) { return unlink(path.c_str()) == 0; }

bool CopyFileNoOverwrite(const std::string& from, const std::string& to) {
  static std::atomic<unsigned> counter{0};
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const std::size_t slash = to.rfind('/');
  const std::string temp = (slash == std::string::npos ? std::string() : to.substr(0, slash + 1)) +
                           ".tessera-copy-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
