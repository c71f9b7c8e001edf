// DiskCache on every platform: the open modes and their sharing, reads that
// stop at the end, checked seeks, and the copies between files and
// segments. Real files.
#include "platform/disk_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/disk_cache_fixture.h"

namespace tessera {
namespace {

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
  const std::string name = "tessera-test-readinto-" + std::to_string(CurrentProcessId());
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
  const std::string name = "tessera-test-writefrom-" + std::to_string(CurrentProcessId());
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
