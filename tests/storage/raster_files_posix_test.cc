// A raster's files beside what another user or a dead writer left in a
// shared directory: POSIX's owners, FIFOs and gone processes.
#include "storage/raster_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/storage/raster_files_fixture.h"
#include "tests/support/run_process.h"

namespace tessera {
namespace {

// A file of three bytes under `path` that belongs to another user (nobody);
// false when this process may not give files away.
bool PlantForeign(const std::string& path) {
  std::ofstream(path) << "old";
  return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
}

TEST_F(RasterFilesTest, AnMpaFileOfAnotherUsersUndoesTheWrite) {
  RasterSegmentSet made = MakeSegments(Metadata({"", 100, 1000, 7, false, false, 0}));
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

TEST_F(RasterFilesTest, AnotherUsersRasterFileIsNeverOverwritten) {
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

}  // namespace
}  // namespace tessera
