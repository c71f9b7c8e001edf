// DiskCache's chunks as the kernel counts its read calls (/proc/self/io).
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/disk_cache.h"
#include "tests/platform/disk_cache_fixture.h"

namespace tessera {
namespace {

// read(2) calls this process has made so far, from /proc/self/io.
std::uint64_t ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "syscr:") return value;
  }
  ADD_FAILURE() << "no syscr in /proc/self/io";
  return 0;
}

TEST_F(DiskCacheTest, LargeReadsGoInThirtyMebibyteChunks) {
  constexpr std::uint32_t kSize = 70u << 20;
  MakeFile("big", kSize);
  DiskCache* file = factory_.open(Name("big").c_str(), DiskCache::ReadExisting);
  ASSERT_NE(file, nullptr);
  std::vector<std::uint8_t> buffer(kSize);
  // The kernel's own count of this process's read calls; taking it costs the
  // same reads every time, which the first difference measures.
  const std::uint64_t first = ReadCalls();
  const std::uint64_t overhead = ReadCalls() - first;
  const std::uint64_t before = ReadCalls();
  EXPECT_EQ(file->read(file, buffer.data(), kSize), kSize);
  EXPECT_EQ(ReadCalls() - before - overhead, 3u);  // 30, 30 and 10 MiB
  file->close(file);
}

}  // namespace
}  // namespace tessera
