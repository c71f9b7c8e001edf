// The client library's raster files, written through an unfinished name of
// the writer's own, which a planted link cannot turn elsewhere; and the
// segments a worker makes, which outlive a killed worker only until the next
// server of the host starts.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "peers/worker_client/raster_cache_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "storage/raster_segments.h"
#include "storage/raster_files.h"

namespace tessera {
namespace {

class ClientFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessera-client-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static client::RasterData Raster() {
    RasterMetadata shape{};
    shape.lineBytes = 16;
    shape.lineCount = 4;
    shape.mpaBytes = 2;
    shape.mpaPerLine = 1;
    client::RasterData data = client::RasterData::Shaped(shape);
    for (std::size_t i = 0; i < data.raster.size(); ++i) data.raster[i] = static_cast<std::uint8_t>(i);
    return data;
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// The records of held segments that process `pid` has in /dev/shm.
std::size_t RecordsOf(pid_t pid) {
  return FileNamesStartingWith("/dev/shm/", "tessera-held-" + ThisHostName() + "-" + std::to_string(pid) + "-")
      .size();
}

// A link planted under the writer's unfinished name (another user's or a
// dead process's) is not followed: the file it points to keeps its bytes,
// and the raster is written all the same.
TEST_F(ClientFilesTest, APlantedLinkUnderTheUnfinishedNameIsNotFollowed) {
  const std::string victim = dir_ + "victim";
  std::ofstream(victim) << "precious";
  const std::string planted =
      UnfinishedRasterFileName(dir_, "k_R", ThisHostName(), CurrentProcessId());
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  const client::RasterData data = Raster();
  ASSERT_TRUE(client::WriteRasterFiles(dir_, "k", data));
  EXPECT_EQ(Content(victim), "precious");
  client::RasterData back;
  ASSERT_TRUE(client::ReadRasterFiles(dir_, "k", &back));
  EXPECT_EQ(back.raster, data.raster);
  struct stat st;
  EXPECT_NE(lstat(planted.c_str(), &st), 0);  // nothing left under the unfinished name
  ASSERT_EQ(stat((dir_ + "k_R").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's alone
}

// A worker killed (with its whole job) after it made a raster's segments and
// before its server took hold of them: its record of what it made lets the
// next server of the host reclaim them, and then goes too.
TEST_F(ClientFilesTest, SegmentsOfAWorkerKilledBeforeItsCreateAreReclaimedFromItsRecord) {
  const std::string key = "tessera-test-made-" + std::to_string(getpid());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t worker = fork();
  if (worker == 0) {
    auto stored = client::StoredSegments::StoreInSharedMemory(key, Raster());
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(worker, SIGKILL);
  waitpid(worker, nullptr, 0);
  for (auto slot : {RasterSegmentSet::kRaster, RasterSegmentSet::kMpa, RasterSegmentSet::kMetadata}) {
    EXPECT_TRUE(SharedSegment::Exists(SegmentName(key, slot)));  // nobody holds them
  }
  EXPECT_EQ(RecordsOf(worker), 1u);
  EXPECT_GE(SharedSegment::ReclaimWhatTheDeadLeft(), 3);  // as a starting LRCS does
  for (auto slot : {RasterSegmentSet::kRaster, RasterSegmentSet::kMpa, RasterSegmentSet::kMetadata}) {
    EXPECT_FALSE(SharedSegment::Exists(SegmentName(key, slot)));
  }
  EXPECT_EQ(RecordsOf(worker), 0u);
}

// A worker's record lives only while it holds segments it made: killed
// between rasters, a worker leaves nothing in /dev/shm.
TEST_F(ClientFilesTest, AWorkersRecordLastsWhileItHoldsWhatItMade) {
  auto stored = client::StoredSegments::StoreInSharedMemory("tessera-test-rec-" + std::to_string(getpid()), Raster());
  EXPECT_EQ(RecordsOf(getpid()), 1u);
  stored.reset();
  EXPECT_EQ(RecordsOf(getpid()), 0u);
}

// What a reader is handed is the stored bytes, part by part, whether the
// part is mapped (the raster, a large MPA part) or read (small parts); the
// handed raster holds its segments, so they outlive their maker's release.
TEST_F(ClientFilesTest, AMappedRasterHoldsTheStoredBytesOfEveryPart) {
  for (std::uint32_t mpaBytes : {2u, 40000u}) {  // an MPA part of 8 bytes, and of 160,000
    RasterMetadata shape{};
    shape.lineBytes = 1000;
    shape.lineCount = 4;
    shape.mpaBytes = mpaBytes;
    shape.mpaPerLine = 1;
    client::RasterData data = client::RasterData::Shaped(shape);
    for (std::size_t i = 0; i < data.raster.size(); ++i) data.raster[i] = static_cast<std::uint8_t>(i * 3);
    for (std::size_t i = 0; i < data.mpa.size(); ++i) data.mpa[i] = static_cast<std::uint8_t>(i * 5 + 1);
    const std::string key = "tessera-test-map-" + std::to_string(getpid());
    auto stored = client::StoredSegments::StoreInSharedMemory(key, data);
    const client::MappedRaster mapped = client::MapFromSharedMemory(key);
    stored.reset();
    auto same = [](client::MappedRaster::Bytes got, const std::vector<std::uint8_t>& want) {
      return got.size == want.size() && std::equal(want.begin(), want.end(), got.data);
    };
    EXPECT_TRUE(same(mapped.raster(), data.raster)) << mpaBytes;
    EXPECT_TRUE(same(mapped.mpa(), data.mpa)) << mpaBytes;
    EXPECT_TRUE(same(mapped.block(), data.block)) << mpaBytes;
    EXPECT_TRUE(SharedSegment::Exists(key + "_M"));
  }
}

}  // namespace
}  // namespace tessera
