// A directory of the test's own for DiskCache's files, removed after it.
#ifndef TESSERA_TESTS_PLATFORM_DISK_CACHE_FIXTURE_H_
#define TESSERA_TESTS_PLATFORM_DISK_CACHE_FIXTURE_H_

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/disk_cache.h"
#include "platform/process.h"
#include "tests/support/scratch_directory.h"

namespace tessera {

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.text();
  }

  std::u16string Name(const std::string& file) { return WidenName(dir_ + file); }
  bool Exists(const std::string& file) { return std::filesystem::exists(dir_ + file); }
  void MakeFile(const std::string& file, std::size_t size) {
    std::FILE* f = std::fopen((dir_ + file).c_str(), "wb");
    std::vector<char> bytes(size, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  DiskCache& factory_ = PlatformDiskCache();
  testing::ScratchDirectory scratch_{"tessera-diskcache"};
  std::string dir_;
};

}  // namespace tessera

#endif  // TESSERA_TESTS_PLATFORM_DISK_CACHE_FIXTURE_H_
