// A raster between its segments and its two files, and every corrupt length
// a file or a worker's segment can carry, on every platform (what needs
// another user or a FIFO is raster_files_posix_test.cc's).
#include "storage/raster_files.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/storage/raster_files_fixture.h"

namespace tessera {
namespace {

TEST_F(RasterFilesTest, RoundTripKeepsEveryByte) {
  const Shape shapes[] = {
      {"Plain", 100, 1000, 7, false, false, 0},
      {"SingleLine", 64, 10, 50, true, false, 0},
      {"MpaPerLine", 32, 3, 9, false, true, 16},
      {"SingleLineMpaPerLine", 64, 10, 50, true, true, 16},
      {"NoMpa", 8, 0, 2, false, false, 15},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const RasterMetadata m = Metadata(shape);
    const RasterLengths l = DeriveLengths(m);
    std::vector<std::uint8_t> original[3];
    {
      RasterSegmentSet made = MakeSegments(m);
      for (int slot = 0; slot < 3; ++slot) original[slot] = Bytes(*made.slots[slot]);
      ASSERT_TRUE(WriteSegmentsToFiles(made, dir_, key_, files_));
    }
    EXPECT_EQ(FileSize(key_ + "_R"), l.rasterLength);
    EXPECT_EQ(FileSize(key_ + "_M"), std::int64_t{l.mpaLength} + l.blockLength);
    std::uint64_t size = 0;
    auto loaded = Load(&size);
    EXPECT_EQ(size, std::uint64_t{l.rasterLength} + l.mpaLength);
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(Bytes(*loaded->slots[slot]), original[slot]);
    loaded.reset();
    std::remove((dir_ + key_ + "_R").c_str());
    std::remove((dir_ + key_ + "_M").c_str());
  }
}

TEST_F(RasterFilesTest, DerivedLengths) {
  RasterMetadata m = Metadata({"", 100, 1000, 7, false, false, 0});
  RasterLengths l = DeriveLengths(m);
  EXPECT_EQ(l.rasterLength, 700u);
  EXPECT_EQ(l.mpaLength, 1000u);
  EXPECT_EQ(l.recordLength, 172u);
  EXPECT_EQ(l.blockLength, 4096u);  // an MPA file of 5096 bytes, ending in 4096
  m.entryCount = 16;
  EXPECT_EQ(DeriveLengths(m).recordLength, 4268u);
  EXPECT_EQ(DeriveLengths(m).blockLength, 8192u);
  m.entryCount = 15;  // 172 + 3840 = 4012
  EXPECT_EQ(DeriveLengths(m).blockLength, 4096u);
  m.lineBytes = 0x10000;
  m.lineCount = 0x10000;
  EXPECT_TRUE(DeriveLengths(m).wrapped);
}

TEST_F(RasterFilesTest, MpaFileEndsInItsBlockLength) {
  RasterSegmentSet made = MakeSegments(Metadata({"", 100, 1000, 7, false, false, 0}));
  ASSERT_TRUE(WriteSegmentsToFiles(made, dir_, key_, files_));
  ASSERT_EQ(FileSize(key_ + "_M"), 5096);
  std::ifstream in(dir_ + key_ + "_M", std::ios::binary);
  in.seekg(5092);
  std::uint32_t last = 0;
  in.read(reinterpret_cast<char*>(&last), 4);
  EXPECT_EQ(last, 4096u);
}

TEST_F(RasterFilesTest, AFailedWriteLeavesNothingBehind) {
  RasterSegmentSet made = MakeSegments(Metadata({"", 100, 1000, 7, false, false, 0}));
  for (int failAt : {1, 2}) {  // the raster file's open, the MPA file's
    FailingOpens files(failAt);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, dir_, key_, files));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error code = " + std::to_string(kErrorIo)),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "open " << failAt;
  }
}

TEST_F(RasterFilesTest, WriteFailures) {
  const RasterMetadata m = Metadata({"", 100, 1000, 7, false, false, 0});
  {
    RasterSegmentSet made = MakeSegments(m);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, std::string(2010, 'd'), key_, files_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // refused without a word
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, dir_ + std::string(2009 - dir_.size(), 'd'), key_, files_));
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");  // 2009 is tried (and has no such dir)
  }
  // Segments shorter than the lengths their metadata claims.
  struct Short {
    long raster, mpa, block;
    std::string message;
  } cases[] = {
      {699, -1, -1, "Cannot Write Raster File to Disk, Error code = " + std::to_string(kErrorInvalid) + " rasterFileName = "},
      {-1, 999, -1, "Cannot Write MPA File to Disk, Error Code = " + std::to_string(kErrorInvalid) + " mpaFileName = "},
      {-1, -1, 4000, "Cannot Write Metadata File to Disk, Error Code = " + std::to_string(kErrorInvalid) + "\n Tessera: "},
      {-1, -1, 100, "Cannot Write Metadata File to Disk, Error Code = " + std::to_string(kErrorInvalid) + "\n Tessera: "},
  };
  for (const Short& c : cases) {
    RasterSegmentSet made = MakeSegments(m, c.raster, c.mpa, c.block);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, dir_, key_, files_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(c.message, 0), 0u) << c.message;
    EXPECT_EQ(FileSize(key_ + "_R"), -1);  // checked before anything was written
  }
}

TEST_F(CorruptFileTest, BlockLengthZero) { WriteGood(); Patch("_M", 5092, 0); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, BlockLengthNotAMultipleOf4096) { WriteGood(); Patch("_M", 5092, 4097); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, BlockLengthBeyondTheFile) { WriteGood(); Patch("_M", 5092, 8192); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, RecordLargerThanItsBlock) { WriteGood(); Patch("_M", 1000 + 36, 100); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, MpaLengthDisagreesWithTheFile) { WriteGood(); Patch("_M", 1000 + 4, 2000); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, RasterFileTooLong) { WriteGood(); Resize("_R", 701); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, RasterFileTooShort) { WriteGood(); Resize("_R", 699); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, MpaFileShorterThan4096) { WriteGood(); Resize("_M", 4000); ExpectMetadataFailure(); }
TEST_F(CorruptFileTest, LengthsThatWrap) {
  WriteGood();
  Patch("_M", 1000 + 0, 0x10000);
  Patch("_M", 1000 + 8, 0x10000);
  ExpectMetadataFailure();
}

TEST_F(CorruptFileTest, MissingFilesAreNamed) {
  std::uint64_t size = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Load(&size), RasterFileError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot Open MPA File for Reading, Error code = " + std::to_string(kErrorMissing) + "\n" +
                "Tessera: " + dir_ + key_ + "_M: " + PlatformErrorText(kErrorMissing) + " (error " +
                std::to_string(kErrorMissing) + ")\n");
  WriteGood();
  std::remove((dir_ + key_ + "_R").c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Load(&size), RasterFileError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot Open RASTER File for Reading, Error code = " + std::to_string(kErrorMissing) + "\n" +
                "Tessera: " + dir_ + key_ + "_R: " + PlatformErrorText(kErrorMissing) + " (error " +
                std::to_string(kErrorMissing) + ")\n");
}

TEST_F(CorruptFileTest, ASegmentHeldElsewhereFailsTheLoadAndLeavesNothingHeld) {
  WriteGood();
  auto held = SharedSegment::Create(key_ + "_M", 10);  // after "_D" is made, "_M" collides
  ::testing::internal::CaptureStdout();
  std::uint64_t size = 0;
  EXPECT_THROW(Load(&size), SharedMemoryError);
  // The trace line carries the platform's text for a name that is taken.
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(trace.rfind("CachedRaster::ReadFromDisk\t816\t", 0), 0u) << trace;
  EXPECT_EQ(trace.substr(trace.size() - 2), " \n");
  EXPECT_FALSE(SharedSegment::Exists(key_ + "_D"));  // the metadata segment was let go again
  held.reset();
}

// What the cache files' reader tells of a raster: its files' lengths when
// they would load, and why not when they would not; nothing is made.
TEST_F(CorruptFileTest, InspectionTellsWholeFilesFromBrokenOnes) {
  WriteGood();
  RasterFileFacts facts = InspectRasterFiles(dir_, key_, files_);
  EXPECT_EQ(facts.problem, "");
  EXPECT_EQ(facts.rasterFileBytes, 700);
  EXPECT_EQ(facts.mpaFileBytes, 5096);
  EXPECT_EQ(facts.blockLength, 4096u);
  EXPECT_EQ(facts.lengths.rasterLength, 700u);
  EXPECT_EQ(facts.metadata.lineCount, 7u);
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_FALSE(SharedSegment::Exists(SegmentName(key_, static_cast<RasterSegmentSet::Slot>(slot))));
  }
  Resize("_R", 699);
  EXPECT_NE(InspectRasterFiles(dir_, key_, files_).problem, "");
  Patch("_M", 5092, 4097);
  EXPECT_NE(InspectRasterFiles(dir_, key_, files_).problem, "");
  facts = InspectRasterFiles(dir_, key_ + "x", files_);
  EXPECT_EQ(facts.mpaFileBytes, -1);
  EXPECT_EQ(facts.problem.rfind("MPA file: ", 0), 0u) << facts.problem;
}

}  // namespace
}  // namespace tessera
