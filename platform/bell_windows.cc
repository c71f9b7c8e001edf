#include "platform/bell.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/handles_windows.h"
#include "platform/mutex.h"

namespace tessera {

namespace {

// Windows waits on a word of memory within one process only
// (WaitOnAddress): across processes a sleeper waits on a semaphore named
// after its bell, "Local\\<segment>#<offset>", which every process that
// maps the segment finds by the same name. A ring releases as many counts
// as there are sleepers; a count that finds its sleeper gone (woken by the
// timeout, or by the count itself) ends a later wait early, which the
// callers allow for. A bell in memory of this process's own has a
// semaphore of its own, without a name.
class Semaphores {
 public:
  static Semaphores& Get() {
    static Semaphores* semaphores = new Semaphores;  // used until the process ends
    return *semaphores;
  }

  // The semaphore of `bell`, made or opened the first time; null when
  // there is none to be had (the wait then lasts its timeout).
  HANDLE Of(const Bell& bell) {
    std::string segment;
    std::uint64_t offset = 0;
    const bool shared = LocateInSharedSegment(&bell, &segment, &offset);
    const std::string key = shared ? segment + "#" + std::to_string(offset)
                                   : "#" + std::to_string(reinterpret_cast<std::uintptr_t>(&bell));
    MutexLock lock(&mutex_);
    auto it = semaphores_.find(key);
    if (it != semaphores_.end()) return it->second;
    HANDLE semaphore = nullptr;
    if (shared) {
      semaphore = CreateSemaphoreW(OwnOnlySecurity(), 0, kMaxCount, WideFromUtf8("Local\\" + key).c_str());
      // One that somebody else made under the name is not ours to wait on:
      // it might never be released.
      if (semaphore != nullptr && GetLastError() == ERROR_ALREADY_EXISTS &&
          !IsOwnObject(semaphore, SE_KERNEL_OBJECT)) {
        CloseHandle(semaphore);
        semaphore = nullptr;
      }
    } else {
      semaphore = CreateSemaphoreW(nullptr, 0, kMaxCount, nullptr);
    }
    // Kept open for the process's life: a segment's bell is rung and waited
    // on for as long as the segment is mapped, and the handles are few.
    if (semaphore != nullptr) semaphores_[key] = semaphore;
    return semaphore;
  }

 private:
  static constexpr LONG kMaxCount = 0x3fffffff;
  Mutex mutex_;
  std::map<std::string, HANDLE> semaphores_ TS_GUARDED_BY(mutex_);
};

}  // namespace

void Ring(Bell& bell) {
  // Sequentially consistent both: either the sleeper's look at the count
  // after it counted itself in sees the new count and does not sleep, or
  // this load sees the sleeper and releases it.
  bell.rings.fetch_add(1);
  const std::uint32_t sleepers = bell.sleepers.load();
  if (sleepers == 0) return;
  if (HANDLE semaphore = Semaphores::Get().Of(bell)) ReleaseSemaphore(semaphore, static_cast<LONG>(sleepers), nullptr);
}

void WaitForRing(Bell& bell, std::uint32_t seen, std::chrono::microseconds timeout) {
  if (timeout.count() <= 0) return;
  HANDLE semaphore = Semaphores::Get().Of(bell);
  // Whole milliseconds, at least one: Windows waits no shorter.
  const auto milliseconds = static_cast<DWORD>(std::max<long long>(1, (timeout.count() + 999) / 1000));
  bell.sleepers.fetch_add(1);
  if (bell.rings.load() == seen) {
    if (semaphore != nullptr) {
      WaitForSingleObject(semaphore, milliseconds);
    } else {
      Sleep(milliseconds);
    }
  }
  bell.sleepers.fetch_sub(1);
}

}  // namespace tessera
