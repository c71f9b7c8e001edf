// TesseraCacheFiles on a cache directory a server left: every key of the
// database file with its files checked, a broken raster named as such, and
// the exit status that says so. Runs the real program on real files.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "database/database_file.h"
#include "platform/disk_cache.h"
#include "platform/local_path.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "storage/raster_files.h"
#include "tests/support/scratch_directory.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

class CacheFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // A raster of `lines` lines of 100 bytes and 1000 MPA bytes, as a server
  // writes it from a worker's segments.
  void WriteRaster(const std::string& key, std::uint32_t lines) {
    RasterMetadata m{};
    m.lineBytes = 100;
    m.mpaBytes = 1000;
    m.lineCount = lines;
    const RasterLengths l = DeriveLengths(m);
    RasterSegmentSet set;
    const std::uint64_t sizes[3] = {l.rasterLength, l.mpaLength, l.blockLength};
    for (int slot = 0; slot < 3; ++slot) {
      set.slots[slot] = SharedSegment::Create(SegmentName(key, static_cast<RasterSegmentSet::Slot>(slot)), sizes[slot]);
    }
    SegmentView block = set.slots[2]->Map(SegmentAccess::kReadWrite);
    std::memcpy(block.data(), &m, sizeof(m));
    std::memcpy(block.data() + l.blockLength - 4, &l.blockLength, 4);
    ASSERT_TRUE(WriteSegmentsToFiles(set, Directory(), key, PlatformDiskCache()));
  }
  std::string Directory() const { return (dir_ / "").string(); }

  // The program's exit status; what it wrote in `*out`.
  int Run(const std::string& arguments, std::string* out) {
    const fs::path program = fs::path(SelfExecutablePath()).parent_path().parent_path() / "bin" /
                             ("TesseraCacheFiles" + fs::path(SelfExecutablePath()).extension().string());
    const fs::path output = dir_ / "out.txt";
    const std::string command = "\"" + program.string() + "\" " + arguments + " > \"" + output.string() + "\"";
    // Windows' command processor takes the line without its outer quotes.
    const int status = std::system((kPathSeparator == '\\' ? "\"" + command + "\"" : command).c_str());
    {
      std::ifstream in(output);
      *out = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(output);
    return status;
  }

  const testing::ScratchDirectory scratch_{"tessera-cache-files"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(CacheFilesTest, ListsTheDatabaseFilesRastersAndTellsABrokenOne) {
  const std::string id = std::to_string(CurrentProcessId());
  const std::string good = "Rgood" + id, cut = "Rcut" + id, missing = "Rmissing" + id;
  WriteRaster(good, 7);
  WriteRaster(cut, 3);
  fs::resize_file(dir_ / (cut + "_R"), 299);
  WriteDatabaseFile(Directory(), {good, cut, missing});
  std::string out;
  EXPECT_NE(Run("\"" + dir_.string() + "\"", &out), 0);  // the program adds the separator
  EXPECT_NE(out.find(good + "  raster 700  MPA 5096  block 4096  lines 7  ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find(cut + "  raster 299  MPA 5096  block 4096  the files do not hold what their metadata says\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(missing + "  raster -1  MPA -1  MPA file: "), std::string::npos) << out;
  EXPECT_NE(out.find("3 rasters, 1 whole, 2 not\n"), std::string::npos) << out;
  // Keys named on the command line instead of the file's.
  EXPECT_EQ(Run("\"" + dir_.string() + "\" " + good, &out), 0) << out;
  EXPECT_NE(out.find("1 rasters, 1 whole, 0 not\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessera
