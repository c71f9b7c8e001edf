// A directory of the test's own, a key of its own, and the segments a
// worker makes, for the tests of a raster between its segments and files.
#ifndef TESSERA_TESTS_STORAGE_RASTER_FILES_FIXTURE_H_
#define TESSERA_TESTS_STORAGE_RASTER_FILES_FIXTURE_H_

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/process.h"
#include "storage/raster_files.h"
#include "tests/support/scratch_directory.h"

namespace tessera {

struct Shape {
  const char* name;
  std::uint32_t lineBytes, mpaBytes, lineCount;
  bool singleLine, mpaPerLine;
  std::uint32_t entryCount;
};

class RasterFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.text();
    key_ = "T" + std::to_string(CurrentProcessId());
  }
  void TearDown() override {
    for (int slot = 0; slot < 3; ++slot) {
      EXPECT_FALSE(SharedSegment::Exists(SegmentName(key_, static_cast<RasterSegmentSet::Slot>(slot))));
    }
  }

  static RasterMetadata Metadata(const Shape& s) {
    RasterMetadata m{};
    m.lineBytes = s.lineBytes;
    m.mpaBytes = s.mpaBytes;
    m.lineCount = s.lineCount;
    m.singleLine = s.singleLine;
    m.mpaPerLine = s.mpaPerLine;
    m.entryCount = s.entryCount;
    return m;
  }

  // The segments a worker makes: sizes from the metadata unless given.
  RasterSegmentSet MakeSegments(const RasterMetadata& m, long rasterSize = -1, long mpaSize = -1,
                                long blockSize = -1) {
    const RasterLengths l = DeriveLengths(m);
    RasterSegmentSet set;
    const std::uint64_t sizes[3] = {
        rasterSize < 0 ? l.rasterLength : static_cast<std::uint64_t>(rasterSize),
        mpaSize < 0 ? l.mpaLength : static_cast<std::uint64_t>(mpaSize),
        blockSize < 0 ? l.blockLength : static_cast<std::uint64_t>(blockSize)};
    for (int slot = 0; slot < 3; ++slot) {
      const auto s = static_cast<RasterSegmentSet::Slot>(slot);
      set.slots[slot] = SharedSegment::Create(SegmentName(key_, s), sizes[slot]);
      SegmentView view = set.slots[slot]->Map(SegmentAccess::kReadWrite);
      for (std::size_t i = 0; i < view.size(); ++i) view.data()[i] = static_cast<std::uint8_t>(i * 13 + slot);
    }
    SegmentView block = set.slots[2]->Map(SegmentAccess::kReadWrite);
    if (block.size() >= sizeof(m)) std::memcpy(block.data(), &m, sizeof(m));
    if (block.size() >= l.blockLength && l.blockLength >= 4) {
      std::memcpy(block.data() + l.blockLength - 4, &l.blockLength, 4);
    }
    return set;
  }

  static std::vector<std::uint8_t> Bytes(const SharedSegment& segment) {
    SegmentView view = segment.Map(SegmentAccess::kReadOnly);
    return std::vector<std::uint8_t>(view.data(), view.data() + view.size());
  }

  std::int64_t FileSize(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::int64_t>(in.tellg()) : -1;
  }

  std::unique_ptr<RasterSegmentSet> Load(std::uint64_t* size) {
    return LoadSegmentsFromFiles(dir_, key_, size, files_);
  }

  DiskCache& files_ = PlatformDiskCache();
  testing::ScratchDirectory scratch_{"tessera-files"};
  std::string dir_;
  std::string key_;
};

// Writes the files of a well-formed raster, then lets `corrupt` change them.
class CorruptFileTest : public RasterFilesTest {
 protected:
  void WriteGood(std::uint32_t entryCount = 0) {
    RasterSegmentSet made = MakeSegments(Metadata({"", 100, 1000, 7, false, false, entryCount}));
    ASSERT_TRUE(WriteSegmentsToFiles(made, dir_, key_, files_));
  }
  void Patch(const std::string& suffix, std::int64_t offset, std::uint32_t value) {
    std::fstream f(dir_ + key_ + suffix, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(&value), 4);
  }
  void Resize(const std::string& suffix, std::int64_t size) {
    std::filesystem::resize_file(dir_ + key_ + suffix, static_cast<std::uintmax_t>(size));
  }
  // The load fails with the metadata message and makes nothing lasting.
  void ExpectMetadataFailure() {
    ::testing::internal::CaptureStderr();
    std::uint64_t size = 7;
    EXPECT_THROW(Load(&size), RasterFileError);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Cannot Read Metadata File from Disk, Error code = ", 0), 0u);
    EXPECT_EQ(size, 7u);
  }
};

// The platform's files, except that the open numbered `failAt` fails.
class FailingOpens : public DiskCache {
 public:
  explicit FailingOpens(int failAt) : failAt_(failAt) {}
  DiskCache* open(const char16_t* name, int mode) override {
    if (++opens_ == failAt_) {
      SetLastPlatformError(kErrorIo);
      return nullptr;
    }
    return base_.open(name, mode);
  }
  std::int64_t seek(DiskCache* f, std::int64_t o, int w) override { return base_.seek(f, o, w); }
  std::uint32_t read(DiskCache* f, std::uint8_t* b, std::uint32_t n) override { return base_.read(f, b, n); }
  std::uint32_t write(DiskCache* f, const std::uint8_t* b, std::uint32_t n) override {
    return base_.write(f, b, n);
  }
  std::uint32_t readIntoSegment(DiskCache* f, SharedSegment& s, std::uint32_t n) override {
    return base_.readIntoSegment(f, s, n);
  }
  std::uint32_t writeFromSegment(DiskCache* f, const SharedSegment& s, std::uint64_t at,
                                 std::uint32_t n) override {
    return base_.writeFromSegment(f, s, at, n);
  }
  void closeAndDelete(DiskCache* f) override { base_.closeAndDelete(f); }
  void close(DiskCache* f) override { base_.close(f); }
  const char16_t* fileName() override { return base_.fileName(); }
  FileHandle fileHandle() override { return base_.fileHandle(); }
  void setFileHandle(FileHandle h) override { base_.setFileHandle(h); }

 private:
  DiskCache& base_ = PlatformDiskCache();
  const int failAt_;
  int opens_ = 0;
};

}  // namespace tessera

#endif  // TESSERA_TESTS_STORAGE_RASTER_FILES_FIXTURE_H_
