#include "platform/shared_memory.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/error.h"
#include "platform/handles_windows.h"
#include "platform/mutex.h"

namespace tessera {

namespace {

// Segments are named file mappings backed by the paging file, in this
// session's namespace: what an unprefixed name means to a process of the
// session, the workers' included. Another session's processes, another
// user's among them, see other objects under the same names.
constexpr const wchar_t* kNamespace = L"Local\\";

std::wstring ObjectName(const std::string& name) { return kNamespace + WideFromUtf8(name); }

// One name of the session's namespace: no '\\', which would reach into
// another namespace ("Global\\..."), and, as on every platform, no '/' and
// nothing that reads as a directory.
bool IsSegmentName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string ErrorText(int code) {
  if (code == 0) return "boost::interprocess_exception::library_error";
  return PlatformErrorText(code);
}

// The size a mapping was made with, as the system keeps it (whole pages).
struct SectionBasicInformation {
  PVOID base;
  ULONG attributes;
  LARGE_INTEGER size;
};
using NtQuerySectionFunction = LONG(NTAPI*)(HANDLE, int, PVOID, SIZE_T, PSIZE_T);

bool SectionSize(HANDLE section, std::uint64_t* size) {
  static const auto query = reinterpret_cast<NtQuerySectionFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  SectionBasicInformation info{};
  if (query == nullptr || query(section, /*SectionBasicInformation=*/0, &info, sizeof(info), nullptr) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *size = static_cast<std::uint64_t>(info.size.QuadPart);
  return true;
}

std::uint64_t Granularity() {
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::uint64_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

std::atomic<std::size_t> heldSegments{0};

// The views SharedSegment::Map made, by base address: what tells a bell in
// a segment (platform/bell.h) which segment and where, so that every
// process that maps it rings and waits on the same named object.
class MappedViews {
 public:
  static MappedViews& Get() {
    static MappedViews* views = new MappedViews;  // used until the process ends
    return *views;
  }
  void Add(const void* base, std::size_t size, const std::string& name) {
    MutexLock lock(&mutex_);
    views_[reinterpret_cast<std::uintptr_t>(base)] = View{size, name};
  }
  void Remove(const void* base) {
    MutexLock lock(&mutex_);
    views_.erase(reinterpret_cast<std::uintptr_t>(base));
  }
  bool Locate(const void* address, std::string* name, std::uint64_t* offset) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    MutexLock lock(&mutex_);
    auto it = views_.upper_bound(at);
    if (it == views_.begin()) return false;
    --it;
    if (at - it->first >= it->second.size) return false;
    *name = it->second.name;
    *offset = at - it->first;
    return true;
  }

 private:
  struct View {
    std::size_t size;
    std::string name;
  };
  Mutex mutex_;
  std::map<std::uintptr_t, View> views_ TS_GUARDED_BY(mutex_);
};

// The holds of this process's SegmentHolds, by name: one handle of the
// mapping, duplicated from the segment they were made from, however many
// holds there are. While it is open the mapping and its name live.
class Holds {
 public:
  static Holds& Get() {
    static Holds* holds = new Holds;  // used until the process ends
    return *holds;
  }
  bool Add(const std::string& name, HANDLE from) {
    MutexLock lock(&mutex_);
    Hold& hold = holds_[name];
    if (hold.count == 0) {
      if (!DuplicateHandle(GetCurrentProcess(), from, GetCurrentProcess(), &hold.handle, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        holds_.erase(name);
        return false;
      }
    }
    ++hold.count;
    return true;
  }
  void Drop(const std::string& name) {
    MutexLock lock(&mutex_);
    auto it = holds_.find(name);
    if (it == holds_.end() || --it->second.count > 0) return;
    CloseHandle(it->second.handle);
    holds_.erase(it);
  }
  // A handle of its own of the held mapping, or null (last error set).
  HANDLE Duplicate(const std::string& name) {
    MutexLock lock(&mutex_);
    auto it = holds_.find(name);
    HANDLE copy = nullptr;
    if (it == holds_.end()) {
      SetLastError(static_cast<DWORD>(kErrorMissing));
      return nullptr;
    }
    if (!DuplicateHandle(GetCurrentProcess(), it->second.handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    return copy;
  }

 private:
  struct Hold {
    HANDLE handle = nullptr;
    int count = 0;
  };
  Mutex mutex_;
  std::map<std::string, Hold> holds_ TS_GUARDED_BY(mutex_);
};

// A view of `length` bytes of `section` from `offset`, which may lie
// anywhere: the view starts at the allocation granularity below it.
class RangeView {
 public:
  RangeView(HANDLE section, DWORD access, std::uint64_t offset, std::size_t length) {
    const std::uint64_t start = offset - offset % Granularity();
    skip_ = static_cast<std::size_t>(offset - start);
    base_ = MapViewOfFile(section, access, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start),
                          skip_ + length);
  }
  ~RangeView() {
    if (base_ != nullptr) UnmapViewOfFile(base_);
  }
  RangeView(const RangeView&) = delete;
  RangeView& operator=(const RangeView&) = delete;
  unsigned char* data() const { return base_ == nullptr ? nullptr : static_cast<unsigned char*>(base_) + skip_; }

 private:
  void* base_ = nullptr;
  std::size_t skip_ = 0;
};

}  // namespace

bool LocateInSharedSegment(const void* address, std::string* segmentName, std::uint64_t* offset) {
  return MappedViews::Get().Locate(address, segmentName, offset);
}

SharedMemoryError::SharedMemoryError(int code, std::string segmentName)
    : code_(code), segmentName_(std::move(segmentName)), text_(ErrorText(code)) {}

// The mapping a segment is held on, and the size its maker gave.
struct SharedSegment::Handle {
  ScopedHandle section{nullptr};
  std::uint64_t madeSize = kSizeUnknown;
};

SegmentView::~SegmentView() {
  if (data_ == nullptr) return;
  MappedViews::Get().Remove(data_);
  UnmapViewOfFile(data_);
}

SharedSegment::SharedSegment(std::string name, SegmentAccess access, std::unique_ptr<Handle> handle, bool recorded)
    : name_(std::move(name)), access_(access), handle_(std::move(handle)), recorded_(recorded) {
  ++heldSegments;
}

SharedSegment::~SharedSegment() {
  // Closing the last handle of the mapping ends it, and its name with it.
  --heldSegments;
}

void SharedSegment::Withdraw() {
  // A mapping keeps its name until its last handle closes: nothing can take
  // it away sooner.
}

bool SharedSegment::Reclaim(const std::string& name) { return !Exists(name); }

std::vector<std::string> SharedSegment::NamesStartingWith(const std::string& prefix) {
  // The session's namespace cannot be listed through the documented API;
  // the names of one's own segments are known to their makers.
  (void)prefix;
  return {};
}

int SharedSegment::ReclaimUnheldStartingWith(const std::string&) { return 0; }

int SharedSegment::ReclaimUnfinishedOfDeadMakers() { return 0; }

int SharedSegment::ReclaimWhatTheDeadLeft() { return 0; }

int SharedSegment::StartHoldingRecord(RecordScope) { return 0; }

void SharedSegment::EndHoldingRecord() {}

int SharedSegment::HoldingRecordFailure() { return 0; }

std::size_t SharedSegment::HeldCount() { return heldSegments.load(); }

bool SharedSegment::Exists(const std::string& name) {
  if (!IsSegmentName(name)) return false;
  ScopedHandle section(OpenFileMappingW(SECTION_QUERY, FALSE, ObjectName(name).c_str()));
  // Another's mapping that we may not even query exists all the same.
  return section.valid() || GetLastError() == ERROR_ACCESS_DENIED;
}

long SharedSegment::OwnerOf(const std::string& name) {
  if (!IsSegmentName(name)) return -1;
  ScopedHandle section(OpenFileMappingW(READ_CONTROL, FALSE, ObjectName(name).c_str()));
  return section.valid() ? OwnerRidOf(section.get(), SE_KERNEL_OBJECT) : -1;
}

void SharedSegment::RemoveNameOnTermination(const std::string&) {
  // The name goes with the last handle, which the end of the process
  // closes however it ends.
}

std::unique_ptr<SharedSegment> SharedSegment::Create(const std::string& name, std::uint64_t size, Fill) {
  if (!IsSegmentName(name)) throw SharedMemoryError(ERROR_INVALID_NAME, name);
  auto handle = std::make_unique<Handle>();
  // Committed whole at creation (SEC_COMMIT): where the paging file has no
  // room the create fails, never a later write. Both fills are alike here.
  // Windows has no empty mapping: an empty segment (a raster without MPA
  // bytes) is a mapping of one page that its maker takes for 0 bytes.
  const std::uint64_t mapped = size == 0 ? 1 : size;
  handle->section.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, OwnOnlySecurity(), PAGE_READWRITE | SEC_COMMIT,
                                           static_cast<DWORD>(mapped >> 32), static_cast<DWORD>(mapped),
                                           ObjectName(name).c_str()));
  if (handle->section.get() == nullptr) {
    const int code = LastPlatformError();
    handle->section.release();
    throw SharedMemoryError(code, name);
  }
  // Somebody holds a mapping of that name: create-only.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    handle->section.Reset(nullptr);
    throw SharedMemoryError(ERROR_ALREADY_EXISTS, name);
  }
  handle->madeSize = size;
  return std::unique_ptr<SharedSegment>(
      new SharedSegment(name, SegmentAccess::kReadWrite, std::move(handle), /*recorded=*/false));
}

std::unique_ptr<SharedSegment> SharedSegment::Open(const std::string& name, SegmentAccess access) {
  if (!IsSegmentName(name)) throw SharedMemoryError(ERROR_INVALID_NAME, name);
  auto handle = std::make_unique<Handle>();
  const DWORD rights =
      FILE_MAP_READ | SECTION_QUERY | READ_CONTROL | (access == SegmentAccess::kReadWrite ? FILE_MAP_WRITE : 0);
  handle->section.Reset(OpenFileMappingW(rights, FALSE, ObjectName(name).c_str()));
  if (handle->section.get() == nullptr) {
    const int code = LastPlatformError();
    handle->section.release();
    throw SharedMemoryError(code, name);
  }
  // Another user's mapping under the name is none of ours: never read.
  if (!IsOwnObject(handle->section.get(), SE_KERNEL_OBJECT)) throw SharedMemoryError(kErrorNotOurs, name);
  std::uint64_t size = 0;
  if (!SectionSize(handle->section.get(), &size)) throw SharedMemoryError(LastPlatformError(), name);
  auto segment = std::unique_ptr<SharedSegment>(new SharedSegment(name, access, std::move(handle), false));
  segment->openedSize_ = size;
  return segment;
}

std::unique_ptr<SharedSegment> SharedSegment::OpenHeld(const std::string& name, SegmentAccess access) {
  auto handle = std::make_unique<Handle>();
  handle->section.Reset(Holds::Get().Duplicate(name));
  if (handle->section.get() == nullptr) {
    const int code = LastPlatformError();
    handle->section.release();
    throw SharedMemoryError(code, name);
  }
  return std::unique_ptr<SharedSegment>(new SharedSegment(name, access, std::move(handle), false));
}

SegmentHold::SegmentHold(const SharedSegment& segment) {
  if (!Holds::Get().Add(segment.name(), segment.handle_->section.get())) {
    throw SharedMemoryError(LastPlatformError(), segment.name());
  }
  name_ = segment.name();
}

SegmentHold::~SegmentHold() {
  if (!name_.empty()) Holds::Get().Drop(name_);
}

std::unique_ptr<SharedSegment> SegmentHold::Open(SegmentAccess access) const {
  return SharedSegment::OpenHeld(name_, access);
}

bool SegmentHold::RestoreName() const {
  // Nobody can remove the name of a mapping that is held.
  return !name_.empty();
}

std::uint64_t SharedSegment::size() const {
  if (handle_->madeSize != kSizeUnknown) return handle_->madeSize;
  std::uint64_t size = 0;
  if (!SectionSize(handle_->section.get(), &size)) throw SharedMemoryError(LastPlatformError(), name_);
  return size;
}

std::size_t SharedSegment::ReadAt(std::uint64_t offset, void* data, std::size_t n) const {
  const std::uint64_t whole = size();
  if (offset >= whole || n == 0) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, whole - offset));
  const RangeView view(handle_->section.get(), FILE_MAP_READ, offset, n);
  if (view.data() == nullptr) return 0;
  std::memcpy(data, view.data(), n);
  return n;
}

std::size_t SharedSegment::WriteAt(std::uint64_t offset, const void* data, std::size_t n) {
  const std::uint64_t whole = size();
  if (offset >= whole || n == 0) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, whole - offset));
  const RangeView view(handle_->section.get(), FILE_MAP_WRITE, offset, n);
  if (view.data() == nullptr) return 0;
  std::memcpy(view.data(), data, n);
  return n;
}

std::intptr_t SharedSegment::nativeHandle() const {
  return reinterpret_cast<std::intptr_t>(handle_->section.get());
}

SegmentView SharedSegment::Map(SegmentAccess access, bool populate) const {
  if (access == SegmentAccess::kReadWrite && access_ != SegmentAccess::kReadWrite) {
    throw SharedMemoryError(ERROR_ACCESS_DENIED, name_);
  }
  const std::uint64_t length = sizeAsOpened();
  if (length == 0) return SegmentView(nullptr, 0);
  void* data = MapViewOfFile(handle_->section.get(), access == SegmentAccess::kReadWrite ? FILE_MAP_WRITE : FILE_MAP_READ,
                             0, 0, static_cast<SIZE_T>(length));
  if (data == nullptr) throw SharedMemoryError(LastPlatformError(), name_);
  MappedViews::Get().Add(data, static_cast<std::size_t>(length), name_);
  if (populate) {
    // Asked of the memory manager in one go; a refusal only leaves the
    // pages to come as they are touched.
    WIN32_MEMORY_RANGE_ENTRY range{data, static_cast<SIZE_T>(length)};
    PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
  }
  return SegmentView(static_cast<unsigned char*>(data), static_cast<std::size_t>(length));
}

}  // namespace tessera
