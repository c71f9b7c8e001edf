// The client library's raster files in a directory shared with other
// users: written through an unfinished name of the writer's own, which
// nothing planted can turn elsewhere, and put in place over nothing but a
// file of ours; read only from regular files of ours. And the segments a
// worker makes, which outlive a killed worker only until the next server of
// the host starts.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// A file of three bytes, "old", under `path` that belongs to another user
// (nobody); false when this process may not give files away.
bool PlantForeign(const std::string& path) {
  std::ofstream(path) << "old";
  return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
}

// What the directory `dir` holds, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names = FileNamesStartingWith(dir, "");
  std::sort(names.begin(), names.end());
  return names;
}

// What another user plants under the names a writer of this host and
// process once used (they carried no random part, so could be foreseen), a
// link and another user's file, is neither followed nor removed: the file
// the link points to keeps its bytes, and the raster is written all the
// same, under names of the writer's own.
TEST_F(ClientFilesTest, WhatIsPlantedUnderForeseeableUnfinishedNamesIsNeitherFollowedNorRemoved) {
  const std::string victim = dir_ + "victim";
  std::ofstream(victim) << "precious";
  const std::string host = ThisHostName();
  const std::string pid = std::to_string(CurrentProcessId());
  const std::string link = dir_ + ".k_R.new-" + host + "-" + pid;
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string foreign = dir_ + ".k_M.new-" + host + "-" + pid;
  const bool root = PlantForeign(foreign);
  const client::RasterData data = Raster();
  ASSERT_TRUE(client::WriteRasterFiles(dir_, "k", data));
  EXPECT_EQ(Content(victim), "precious");
  client::RasterData back;
  ASSERT_TRUE(client::ReadRasterFiles(dir_, "k", &back));
  EXPECT_EQ(back.raster, data.raster);
  struct stat st;
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  if (root) EXPECT_EQ(Content(foreign), "old");
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{foreign.substr(dir_.size()), link.substr(dir_.size()),
                                                     "k_M", "k_R", "victim"}));
  ASSERT_EQ(stat((dir_ + "k_R").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's alone
}

// What can be under a raster's name in a directory shared with other
// users, and what the writer does with it.
struct Planted {
  const char* what;
  bool foreign;  // needs root: another user's file
  // Makes it under `path`; `victim` is a file of ours it may point to.
  int (*plant)(const std::string& path, const std::string& victim);
  bool replaced;  // else it stays, and the write fails
};

const Planted kPlanted[] = {
    {"a leftover file of our own", false,
     [](const std::string& path, const std::string&) { return std::ofstream(path) << "old" ? 0 : -1; },
     true},
    {"another user's file", true,
     [](const std::string& path, const std::string&) { return PlantForeign(path) ? 0 : -1; }, false},
    {"a fifo", false, [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600); },
     false},
    {"a link to a file of ours", false,
     [](const std::string& path, const std::string& victim) { return symlink(victim.c_str(), path.c_str()); },
     false},
    {"a directory", false, [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700); },
     false},
};

// Only a file of this user's own under a raster's name is written over.
// Anything else stays as it was, the write fails with EEXIST and names that
// path, and nothing of the raster is left behind (its raster file goes
// again when the MPA file's name is taken).
TEST_F(ClientFilesTest, ARastersFileReplacesOnlyAFileOfOurOwnUnderItsName) {
  const client::RasterData data = Raster();
  const std::string victim = dir_ + "victim";
  for (const char* suffix : {"_R", "_M"}) {
    for (const Planted& p : kPlanted) {
      SCOPED_TRACE(std::string(p.what) + " under k" + suffix);
      if (p.foreign && geteuid() != 0) continue;  // only root can give a file away
      std::system(("find " + dir_ + " -mindepth 1 -delete").c_str());
      std::ofstream(victim) << "precious";
      const std::string path = dir_ + "k" + suffix;
      ASSERT_EQ(p.plant(path, victim), 0);
      struct stat before;
      ASSERT_EQ(lstat(path.c_str(), &before), 0);
      std::string failedName = "unset";
      errno = 0;
      const bool written = client::WriteRasterFiles(dir_, "k", data, &failedName);
      const int error = errno;
      EXPECT_EQ(Content(victim), "precious");
      if (p.replaced) {
        EXPECT_TRUE(written);
        EXPECT_EQ(failedName, "");
        client::RasterData back;
        ASSERT_TRUE(client::ReadRasterFiles(dir_, "k", &back));
        EXPECT_EQ(back.raster, data.raster);
        EXPECT_EQ(back.block, data.block);
        EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"k_M", "k_R", "victim"}));
        continue;
      }
      EXPECT_FALSE(written);
      EXPECT_EQ(error, EEXIST);
      EXPECT_EQ(failedName, path);
      struct stat after;
      ASSERT_EQ(lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      if (p.foreign) EXPECT_EQ(Content(path), "old");
      EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"k" + std::string(suffix), "victim"}));
    }
  }
}

// Reads the raster "k" from `dir` in a child process that is given 5 s: 1
// read, 0 refused, -1 hung (a read that blocks on a fifo).
int ReadInTime(const std::string& dir) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    client::RasterData data;
    _exit(client::ReadRasterFiles(dir, "k", &data) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A reader takes only regular files of this user's own that nobody else
// may write, not through a link: another user's forged files under a
// raster's names, a link to good ones elsewhere, files others may write,
// and a fifo (on which a plain open waits for ever) are refused at once.
TEST_F(ClientFilesTest, AReaderTakesOnlyRegularFilesOfOurOwn) {
  ASSERT_TRUE(client::WriteRasterFiles(dir_, "k", Raster()));
  ASSERT_EQ(ReadInTime(dir_), 1);
  const std::string good = dir_ + "good/";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_TRUE(client::WriteRasterFiles(good, "k", Raster()));
  struct Case {
    const char* what;
    bool foreign;
    // Turns the file `path` (a good one) into what is under it.
    int (*make)(const std::string& path, const std::string& goodCopy);
  } cases[] = {
      {"another user's file", true,
       [](const std::string& path, const std::string&) { return chown(path.c_str(), 65534, 65534); }},
      {"a fifo", false,
       [](const std::string& path, const std::string&) {
         return std::remove(path.c_str()) == 0 ? mkfifo(path.c_str(), 0600) : -1;
       }},
      {"a link to a good file", false,
       [](const std::string& path, const std::string& goodCopy) {
         return std::remove(path.c_str()) == 0 ? symlink(goodCopy.c_str(), path.c_str()) : -1;
       }},
      {"a file others may write", false,
       [](const std::string& path, const std::string&) { return chmod(path.c_str(), 0666); }},
  };
  for (const char* suffix : {"_R", "_M"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " under k" + suffix);
      if (c.foreign && geteuid() != 0) continue;  // only root can give a file away
      ASSERT_TRUE(client::WriteRasterFiles(dir_, "k", Raster()));  // replaces our own
      const std::string path = dir_ + "k" + suffix;
      ASSERT_EQ(c.make(path, good + "k" + suffix), 0);
      EXPECT_EQ(ReadInTime(dir_), 0);
      std::system(("rm -f " + dir_ + "k_R " + dir_ + "k_M").c_str());
    }
  }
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
