#include "platform/shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstring>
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

std::string PrivateName() {
  static std::atomic<unsigned> counter{0};
  return "tessera-new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Tries to become the only holder of a name's segment and, when that works,
// removes the name. True when the name is gone.
bool RemoveIfUnheld(const std::string& name) {
  try {
    bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_only);
    if (flock(shm.get_mapping_handle().handle, LOCK_EX | LOCK_NB) != 0) return false;
    bip::shared_memory_object::remove(name.c_str());
    return true;
  } catch (const bip::interprocess_exception&) {
    return !SharedSegment::Exists(name);
  }
}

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

SharedSegment::SharedSegment(std::string name, SegmentAccess access, std::unique_ptr<Handle> handle)
    : name_(std::move(name)), access_(access), handle_(std::move(handle)) {
  ++heldSegments;
}

SharedSegment::~SharedSegment() {
  const int fd = handle_->shm.get_mapping_handle().handle;
  // Only a holder that can take the lock exclusively is the last one.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) bip::shared_memory_object::remove(name_.c_str());
  // Closing the descriptor (the handle's destructor) drops our lock.
  --heldSegments;
}

std::size_t SharedSegment::HeldCount() { return heldSegments.load(); }

bool SharedSegment::Exists(const std::string& name) {
  struct stat st;
  return stat((kShmDirectory + name).c_str(), &st) == 0;
}

std::unique_ptr<SharedSegment> SharedSegment::Create(const std::string& name, std::uint64_t size) {
  const std::string privateName = PrivateName();
  auto handle = std::make_unique<Handle>();
  try {
    handle->shm = bip::shared_memory_object(bip::create_only, privateName.c_str(), bip::read_write);
  } catch (const bip::interprocess_exception& e) {
    throw SharedMemoryError(CodeOf(e), name);
  }
  const int fd = handle->shm.get_mapping_handle().handle;
  auto fail = [&](int code) -> SharedMemoryError {
    bip::shared_memory_object::remove(privateName.c_str());
    return SharedMemoryError(code, name);
  };
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) throw fail(errno);
  // The pages are taken now: on a full /dev/shm the create fails here, with
  // ENOSPC, instead of the first write into a page that was never there
  // killing its writer with SIGBUS.
  if (size > 0) {
    int allocated;
    while ((allocated = posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
    }
    if (allocated != 0) throw fail(allocated);
  }
  if (flock(fd, LOCK_SH) != 0) throw fail(errno);

  const std::string from = kShmDirectory + privateName;
  const std::string to = kShmDirectory + name;
  int linked = link(from.c_str(), to.c_str());
  int error = errno;
  if (linked != 0 && error == EEXIST && RemoveIfUnheld(name)) {
    linked = link(from.c_str(), to.c_str());
    error = errno;
  }
  if (linked != 0) throw fail(error);
  bip::shared_memory_object::remove(privateName.c_str());
  return std::unique_ptr<SharedSegment>(
      new SharedSegment(name, SegmentAccess::kReadWrite, std::move(handle)));
}

std::unique_ptr<SharedSegment> SharedSegment::Open(const std::string& name) {
  auto handle = std::make_unique<Handle>();
  try {
    handle->shm = bip::shared_memory_object(bip::open_only, name.c_str(), bip::read_only);
  } catch (const bip::interprocess_exception& e) {
    throw SharedMemoryError(CodeOf(e), name);
  }
  const int fd = handle->shm.get_mapping_handle().handle;
  if (flock(fd, LOCK_SH) != 0) throw SharedMemoryError(errno, name);
  struct stat st;
  if (fstat(fd, &st) != 0) throw SharedMemoryError(errno, name);
  // A releaser removed the name between our open and our lock.
  if (st.st_nlink == 0) throw SharedMemoryError(ENOENT, name);
  return std::unique_ptr<SharedSegment>(
      new SharedSegment(name, SegmentAccess::kReadOnly, std::move(handle)));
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
