// A fresh directory of one test's own, under the system's temporary
// directory, for tests on every platform: made exclusively under a name not
// taken yet (whatever another process or user left or planted under a name
// is never used nor removed), and removed with all it holds once the test
// is done.
#ifndef TESSERA_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
#define TESSERA_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.h"

namespace tessera::testing {

class ScratchDirectory {
 public:
  // "<temp>/<prefix>-<pid>-<n>", the first n not taken; empty path() when
  // none could be made.
  explicit ScratchDirectory(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int n = 0; n < 1000; ++n) {
      const std::filesystem::path candidate = base / (prefix + "-" + std::to_string(CurrentProcessId()) + "-" +
                                                      std::to_string(n));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
    }
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path with the platform's separator after it, as the cache's
  // directories are given.
  std::string text() const { return (path_ / "").string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tessera::testing

#endif  // TESSERA_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
