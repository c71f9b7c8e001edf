// A raster between its segments and its two files, and every corrupt length
// a file or a worker's segment can carry.
#include "storage/raster_files.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/run_process.h"

namespace tessera {
namespace {

struct Shape {
  const char* name;
  std::uint32_t lineBytes, mpaBytes, lineCount;
  bool singleLine, mpaPerLine;
  std::uint32_t entryCount;
};

class RasterFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessera-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    key_ = "T" + std::to_string(getpid());
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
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
  std::string dir_;
  std::string key_;
};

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

// The platform's files, except that the open numbered `failAt` fails.
class FailingOpens : public DiskCache {
 public:
  explicit FailingOpens(int failAt) : failAt_(failAt) {}
  DiskCache* open(const char16_t* name, int mode) override {
    if (++opens_ == failAt_) {
      errno = ENOSPC;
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

// A file of three bytes under `path` that belongs to another user (nobody);
// false when this process may not give files away.
bool PlantForeign(const std::string& path) {
  std::ofstream(path) << "old";
  return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
}

TEST_F(RasterFilesTest, AFailedWriteLeavesNothingBehind) {
  RasterSegmentSet made = MakeSegments(Metadata({"", 100, 1000, 7, false, false, 0}));
  for (int failAt : {1, 2}) {  // the raster file's open, the MPA file's
    FailingOpens files(failAt);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, dir_, key_, files));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error code = 28"), std::string::npos);
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir_ + ")\"").c_str()), 0) << "open " << failAt;
  }
  // The MPA file exists already, and is another user's: the raster file
  // linked for it goes again.
  if (!PlantForeign(dir_ + key_ + "_M")) GTEST_SKIP() << "only root can plant another user's file";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteSegmentsToFiles(made, dir_, key_, files_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot Open MPA File for Writing, Error code = 17\n"
            "Tessera: " + dir_ + key_ + "_M: File exists (error 17)\n");
  EXPECT_EQ(FileSize(key_ + "_R"), -1);
  EXPECT_EQ(FileSize(key_ + "_M"), 3);
}

TEST_F(RasterFilesTest, WriteFailures) {
  const RasterMetadata m = Metadata({"", 100, 1000, 7, false, false, 0});
  {
    RasterSegmentSet made = MakeSegments(m);
    // Another user's file under the name is never overwritten.
    if (!PlantForeign(dir_ + key_ + "_R")) GTEST_SKIP() << "only root can plant another user's file";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, dir_, key_, files_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Cannot Open Raster File for Writing, Error code = 17 rasterFileName = " + dir_ + key_ +
                  "_R\n");
    EXPECT_EQ(FileSize(key_ + "_R"), 3);  // nothing overwritten
    // One of ours is what a server killed before the writer left: the
    // writer holds the raster, and its files replace it.
    ASSERT_EQ(chown((dir_ + key_ + "_R").c_str(), getuid(), getgid()), 0);
    std::ofstream(dir_ + key_ + "_M") << "old";
    EXPECT_TRUE(WriteSegmentsToFiles(made, dir_, key_, files_));
    EXPECT_EQ(FileSize(key_ + "_R"), 700);
    EXPECT_GT(FileSize(key_ + "_M"), 1000);
    std::remove((dir_ + key_ + "_R").c_str());
    std::remove((dir_ + key_ + "_M").c_str());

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
    const char* message;
  } cases[] = {
      {699, -1, -1, "Cannot Write Raster File to Disk, Error code = 22 rasterFileName = "},
      {-1, 999, -1, "Cannot Write MPA File to Disk, Error Code = 22 mpaFileName = "},
      {-1, -1, 4000, "Cannot Write Metadata File to Disk, Error Code = 22\n Tessera: "},
      {-1, -1, 100, "Cannot Write Metadata File to Disk, Error Code = 22\n Tessera: "},
  };
  for (const Short& c : cases) {
    RasterSegmentSet made = MakeSegments(m, c.raster, c.mpa, c.block);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteSegmentsToFiles(made, dir_, key_, files_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(c.message, 0), 0u) << c.message;
    EXPECT_EQ(FileSize(key_ + "_R"), -1);  // checked before anything was written
  }
}

// A worker's unfinished names carry a random part nobody can foresee; the
// server's cleanup after a crash takes them, and the names of earlier
// releases (no random part), of writers of this host that are gone, and of
// no other key, host, live process or user.
TEST_F(RasterFilesTest, UnfinishedNamesAreUnforeseeableAndOnlyGoneWritersOwnGo) {
  const std::string host = ThisHostName();
  const int gonePid = testing::GonePid();
  const std::string gone = std::to_string(gonePid);
  const std::string live = std::to_string(getpid());
  const std::string random = "-3-0123456789abcdef";
  const std::string name = UnfinishedRasterFileName(dir_, key_ + "_R", host, gonePid);
  EXPECT_EQ(name.rfind(dir_ + "." + key_ + "_R.new-" + host + "-" + gone + "-", 0), 0u) << name;
  EXPECT_NE(UnfinishedRasterFileName(dir_, key_ + "_R", host, gonePid), name);  // a new one each time
  const std::string k = "." + key_;
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {name.substr(dir_.size()), true},
      {k + "_M.new-" + host + "-" + gone + random, true},
      {k + "_R.new-" + host + "-" + gone, true},  // an earlier release's
      {k + "_R.new-" + host + "-" + live + random, false},  // still writing
      {k + "_M.new-" + host + "-" + live, false},
      {k + "_R.new-other" + host + "-" + gone + random, false},  // another host's
      {k + "_R.new-" + host + "-12-" + gone + random, false},  // host "<ours>-12"'s
      {k + "_R.new-" + host + "-12-" + gone, false},
      {k + "_R.new-" + host + "-" + gone + "-3-0123", false},  // no name a writer makes
      {k + "_R.new-" + host + "-" + gone + random + "x", false},
      // Files of other keys that look like ours: "<key>_R.new-<host>-<gone>"
      // and "<key>_R.new-<host>-<gone>-3-0123456789abcdef".
      {k + "_R.new-" + host + "-" + gone + "_R.new-" + host + "-" + gone + random, false},
      {k + "_R.new-" + host + "-" + gone + "_M.new-" + host + "-" + gone, false},
      {k + "_R.new-" + host + "-" + gone + random + "_R.new-" + host + "-" + gone + random, false},
      {k + "x_R.new-" + host + "-" + gone + random, false},
  };
  for (const Case& c : cases) std::ofstream(dir_ + c.name) << "left";
  // What is no regular file of ours stays whatever its name says.
  const std::string directory = k + "_R.new-" + host + "-" + gone + "-4-0123456789abcdef";
  ASSERT_EQ(mkdir((dir_ + directory).c_str(), 0700), 0);
  const std::string fifo = k + "_M.new-" + host + "-" + gone + "-5-0123456789abcdef";
  ASSERT_EQ(mkfifo((dir_ + fifo).c_str(), 0600), 0);
  const std::string foreign = k + "_M.new-" + host + "-" + gone;
  const bool root = PlantForeign(dir_ + foreign);

  EXPECT_EQ(RemoveUnfinishedRasterFiles(dir_, key_), 3 + (root ? 0 : 1));
  for (const Case& c : cases) EXPECT_EQ(access((dir_ + c.name).c_str(), F_OK) != 0, c.removed) << c.name;
  for (const std::string& kept : {directory, fifo}) EXPECT_EQ(access((dir_ + kept).c_str(), F_OK), 0) << kept;
  if (root) EXPECT_EQ(FileSize(foreign), 3);
}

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
    ASSERT_EQ(truncate((dir_ + key_ + suffix).c_str(), size), 0);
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
            "Cannot Open MPA File for Reading, Error code = 2\n"
            "Tessera: " + dir_ + key_ + "_M: No such file or directory (error 2)\n");
  WriteGood();
  std::remove((dir_ + key_ + "_R").c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Load(&size), RasterFileError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot Open RASTER File for Reading, Error code = 2\n"
            "Tessera: " + dir_ + key_ + "_R: No such file or directory (error 2)\n");
}

TEST_F(CorruptFileTest, ASegmentHeldElsewhereFailsTheLoadAndLeavesNothingHeld) {
  WriteGood();
  auto held = SharedSegment::Create(key_ + "_M", 10);  // after "_D" is made, "_M" collides
  ::testing::internal::CaptureStdout();
  std::uint64_t size = 0;
  EXPECT_THROW(Load(&size), SharedMemoryError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CachedRaster::ReadFromDisk\t816\tFile exists \n");
  EXPECT_FALSE(SharedSegment::Exists(key_ + "_D"));  // the metadata segment was let go again
  held.reset();
}

}  // namespace
}  // namespace tessera
