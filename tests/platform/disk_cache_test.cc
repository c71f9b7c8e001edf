#include "platform/disk_cache.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessera-diskcache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::u16string Name(const std::string& file) { return WidenName(dir_ + file); }
  bool Exists(const std::string& file) { return access((dir_ + file).c_str(), F_OK) == 0; }
  void MakeFile(const std::string& file, std::size_t size) {
    std::FILE* f = std::fopen((dir_ + file).c_str(), "wb");
    std::vector<char> bytes(size, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  DiskCache& factory_ = PlatformDiskCache();
  std::string dir_;
};

TEST_F(DiskCacheTest, OpenModes) {
  EXPECT_EQ(factory_.open(Name("m3").c_str(), 3), nullptr);
  EXPECT_FALSE(Exists("m3"));
  EXPECT_EQ(factory_.open(Name("missing").c_str(), DiskCache::ReadExisting), nullptr);

  MakeFile("existing", 10);
  EXPECT_EQ(factory_.open(Name("existing").c_str(), DiskCache::CreateNew), nullptr);
  DiskCache* reader = factory_.open(Name("existing").c_str(), DiskCache::ReadExisting);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(std::u16string(reader->fileName()), Name("existing"));
  DiskCache* second = factory_.open(Name("existing").c_str(), DiskCache::ReadExisting);
  EXPECT_NE(second, nullptr);  // readers share with readers
  second->close(second);
  reader->close(reader);

  DiskCache* writer = factory_.open(Name("new").c_str(), DiskCache::CreateNew);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(factory_.open(Name("new").c_str(), DiskCache::ReadExisting), nullptr);  // but not with a writer
  writer->close(writer);
  EXPECT_TRUE(Exists("new"));

  DiskCache* scratch = factory_.open(Name("scratch").c_str(), DiskCache::Scratch);
  ASSERT_NE(scratch, nullptr);
  scratch->close(scratch);
  EXPECT_FALSE(Exists("scratch"));  // deleted when closed

  const std::u16string longName(DiskCache::kNameUnits, u'a');
  EXPECT_EQ(factory_.open(longName.c_str(), DiskCache::Scratch), nullptr);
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

TEST_F(DiskCacheTest, ReadsStopAtTheEndAndSeeksAreChecked) {
  MakeFile("small", 5000);
  DiskCache* file = factory_.open(Name("small").c_str(), DiskCache::ReadExisting);
  ASSERT_NE(file, nullptr);
  std::vector<std::uint8_t> buffer(8192);
  EXPECT_EQ(file->read(file, buffer.data(), 8192), 5000u);
  EXPECT_EQ(file->read(file, buffer.data(), 0), 0u);
  EXPECT_EQ(file->seek(file, 100, DiskCache::FromStart), 100);
  EXPECT_EQ(file->seek(file, -6000, DiskCache::FromEnd), -1);
  EXPECT_EQ(file->seek(file, 0, DiskCache::FromCurrent), 100);  // unchanged
  EXPECT_EQ(file->seek(file, 7, 7), 7);                         // an unknown origin is FromStart
  EXPECT_EQ(file->seek(file, -4096, DiskCache::FromEnd), 904);
  file->closeAndDelete(file);
  EXPECT_FALSE(Exists("small"));
}

TEST_F(DiskCacheTest, WritesAreReadBack) {
  DiskCache* file = factory_.open(Name("w").c_str(), DiskCache::CreateNew);
  ASSERT_NE(file, nullptr);
  const std::string text = "raster bytes";
  EXPECT_EQ(file->write(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            text.size());
  file->close(file);
  DiskCache* reader = factory_.open(Name("w").c_str(), DiskCache::ReadExisting);
  std::string back(text.size(), '\0');
  EXPECT_EQ(reader->read(reader, reinterpret_cast<std::uint8_t*>(&back[0]), back.size()), back.size());
  EXPECT_EQ(back, text);
  reader->close(reader);
}

TEST_F(DiskCacheTest, ReadIntoSegmentStartsAtTheFilePositionAndStopsAtTheEnd) {
  std::FILE* f = std::fopen((dir_ + "bytes").c_str(), "wb");
  for (int i = 0; i < 5000; ++i) std::fputc(i % 251, f);
  std::fclose(f);
  DiskCache* file = factory_.open(Name("bytes").c_str(), DiskCache::ReadExisting);
  ASSERT_NE(file, nullptr);
  const std::string name = "tessera-test-readinto-" + std::to_string(getpid());
  auto segment = SharedSegment::Create(name, 4900);
  ASSERT_EQ(file->seek(file, 100, DiskCache::FromStart), 100);
  EXPECT_EQ(file->readIntoSegment(file, *segment, 6000), 4900u);  // fewer at the end
  const SegmentView view = segment->Map(SegmentAccess::kReadOnly);
  for (int i = 0; i < 4900; ++i) ASSERT_EQ(view.data()[i], (i + 100) % 251) << "byte " << i;
  file->close(file);
}

// Sizes on both sides of the one-call limit and of the pipe's width, from
// an offset: the file holds exactly the segment's bytes, after what the
// file already had; a segment shorter than asked gives a short count.
TEST_F(DiskCacheTest, WriteFromSegmentAppendsTheSegmentsBytesAtTheFilePosition) {
  const std::string name = "tessera-test-writefrom-" + std::to_string(getpid());
  for (std::uint32_t size : {1u, 4096u, 65536u, 65537u, (1u << 20) + 12345u, (3u << 20) + 1u}) {
    std::vector<std::uint8_t> bytes(size + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    auto segment = SharedSegment::Create(name, bytes.size());
    ASSERT_EQ(segment->WriteAt(0, bytes.data(), bytes.size()), bytes.size());
    const std::string file = "out-" + std::to_string(size);
    DiskCache* out = factory_.open(Name(file).c_str(), DiskCache::CreateNew);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->write(out, reinterpret_cast<const std::uint8_t*>("head"), 4), 4u);
    EXPECT_EQ(out->writeFromSegment(out, *segment, 100, size), size) << size;
    EXPECT_EQ(out->writeFromSegment(out, *segment, bytes.size() - 10, 50), 10u) << size;  // short
    out->close(out);
    std::ifstream in(dir_ + file, std::ios::binary);
    const std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(back.size(), 4u + size + 10u) << size;
    EXPECT_EQ(std::string(back.data(), 4), "head");
    EXPECT_EQ(std::memcmp(back.data() + 4, bytes.data() + 100, size), 0) << size;
    EXPECT_EQ(std::memcmp(back.data() + 4 + size, bytes.data() + bytes.size() - 10, 10), 0) << size;
    segment.reset();  // the last holder: the name goes
  }
}

}  // namespace
}  // namespace tessera
